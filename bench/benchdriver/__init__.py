"""The benchmark driver (bench/driver.py is its entry point): procfs readers, servers, scenarios,
statistics and the report, one module each."""
