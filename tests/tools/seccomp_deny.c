/* seccomp-deny: runs a program with some system calls refused, so tests can show how the server
 * copes when the kernel says no (io_uring refused, one kind of epoll registration failing).
 *
 *   seccomp-deny [--errno E] SYSCALL[:COND[,COND]...]... -- PROGRAM ARGS...
 *
 * Each SYSCALL fails with errno E (a name such as ENOSPC or a number; default EPERM). COND is
 * ARGn=VALUE or ARGn>=VALUE (n 0..5, VALUE decimal or 0x hex, compared unsigned); all conditions
 * of one rule must hold, and naming a call twice refuses it when either rule holds. A VALUE that
 * fits in 32 bits is compared with the argument's low half only: arguments of type int arrive
 * with an undefined upper half. Example, refusing EPOLL_CTL_ADD for descriptors 8 and up:
 *
 *   seccomp-deny --errno ENOSPC epoll_ctl:ARG1=1,ARG2>=8 -- build/tarnwell
 *
 * x86-64 only; calls made through another ABI pass unchanged. Raw BPF, no library. */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MAX_INSNS 4096 /* a classic BPF program's limit */
#define FAIL 0xff      /* placeholder jump target: the end of the current rule */

struct name {
  const char* name;
  int number;
};

/* The table reads as a list, many names to a line. */
/* clang-format off */
#define CALL(n) {#n, __NR_##n}
static const struct name calls[] = {
    CALL(io_uring_setup), CALL(io_uring_enter), CALL(io_uring_register), CALL(epoll_create),
    CALL(epoll_create1), CALL(epoll_ctl), CALL(epoll_wait), CALL(epoll_pwait), CALL(epoll_pwait2),
    CALL(eventfd), CALL(eventfd2), CALL(socket), CALL(socketpair), CALL(bind), CALL(listen),
    CALL(accept), CALL(accept4), CALL(connect), CALL(setsockopt), CALL(getsockopt), CALL(shutdown),
    CALL(read), CALL(write), CALL(readv), CALL(writev), CALL(recvfrom), CALL(sendto), CALL(recvmsg),
    CALL(sendmsg), CALL(close), CALL(openat), CALL(mmap), CALL(munmap), CALL(mprotect), CALL(madvise),
    CALL(brk), CALL(clone), CALL(clone3), CALL(prlimit64), CALL(setrlimit), CALL(sched_getaffinity),
    CALL(timerfd_create), CALL(signalfd4), CALL(rt_sigaction), CALL(rt_sigprocmask), CALL(futex),
    CALL(lseek), CALL(pipe2), CALL(dup), CALL(dup3), CALL(fcntl), CALL(ioctl), CALL(poll), CALL(ppoll),
};
/* clang-format on */
#define ERR(n) \
  { #n, n }
static const struct name errnos[] = {
    ERR(EPERM),      ERR(EACCES), ERR(ENOSYS), ERR(ENOSPC),  ERR(ENOMEM), ERR(EMFILE),
    ERR(ENFILE),     ERR(EINVAL), ERR(EAGAIN), ERR(ENOBUFS), ERR(EBADF),  ERR(EINTR),
    ERR(EOPNOTSUPP), ERR(EIO),    ERR(EEXIST), ERR(EBUSY),   ERR(ENODEV), ERR(ENOTSUP),
};

static struct sock_filter prog[MAX_INSNS];
static size_t count;

static void die(const char* message, const char* detail) {
  fprintf(stderr, "seccomp-deny: %s%s%s\n", message, detail ? ": " : "", detail ? detail : "");
  exit(125);
}

static void emit(uint16_t code, uint8_t jt, uint8_t jf, uint32_t k) {
  if (count == MAX_INSNS) die("too many rules", NULL);
  prog[count++] = (struct sock_filter){code, jt, jf, k};
}

static int lookup(const struct name* table, size_t n, const char* text, size_t length) {
  for (size_t i = 0; i < n; i++)
    if (strlen(table[i].name) == length && strncmp(table[i].name, text, length) == 0) return table[i].number;
  char* end;
  char copy[64];
  if (length == 0 || length >= sizeof copy) return -1;
  memcpy(copy, text, length);
  copy[length] = '\0';
  long number = strtol(copy, &end, 0);
  return *end == '\0' && number >= 0 && number < 4096 ? (int)number : -1;
}

static uint32_t argOffset(unsigned arg, int high) {
  return (uint32_t)(offsetof(struct seccomp_data, args) + 8 * arg + (high ? 4 : 0));
}

/* One condition, "ARGn=VALUE" or "ARGn>=VALUE": falls through when it holds, jumps to FAIL not. */
static void emitCondition(const char* text, const char* rule) {
  unsigned arg;
  int used = 0;
  if (sscanf(text, "ARG%u%n", &arg, &used) != 1 || arg > 5) die("bad condition", rule);
  const char* op = text + used;
  const int atLeast = strncmp(op, ">=", 2) == 0;
  if (!atLeast && *op != '=') die("bad condition", rule);
  const char* digits = op + (atLeast ? 2 : 1);
  char* end;
  errno = 0;
  const unsigned long long value = strtoull(digits, &end, 0);
  if (end == digits || errno != 0 || (*end != '\0' && *end != ',')) die("bad value", rule);
  const uint32_t low = (uint32_t)value, high = (uint32_t)(value >> 32);
  const uint16_t load = BPF_LD | BPF_W | BPF_ABS;
  if (high != 0) {
    emit(load, 0, 0, argOffset(arg, 1));
    if (atLeast) emit(BPF_JMP | BPF_JGT | BPF_K, 3, 0, high); /* above: holds, skip the rest */
    emit(BPF_JMP | BPF_JEQ | BPF_K, 0, FAIL, high);
  }
  emit(load, 0, 0, argOffset(arg, 0));
  emit(BPF_JMP | (atLeast ? BPF_JGE : BPF_JEQ) | BPF_K, 0, FAIL, low);
}

/* "name[:COND,COND...]": refuses the call with `error` when every condition holds. */
static void emitRule(const char* rule, int error) {
  const char* colon = strchr(rule, ':');
  const size_t nameLength = colon ? (size_t)(colon - rule) : strlen(rule);
  const int number = lookup(calls, sizeof calls / sizeof calls[0], rule, nameLength);
  if (number < 0) die("unknown system call", rule);
  const size_t start = count;
  emit(BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(struct seccomp_data, nr));
  emit(BPF_JMP | BPF_JEQ | BPF_K, 0, FAIL, (uint32_t)number);
  for (const char* c = colon ? colon + 1 : NULL; c; c = strchr(c, ',') ? strchr(c, ',') + 1 : NULL)
    emitCondition(c, rule);
  emit(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ERRNO | ((uint32_t)error & SECCOMP_RET_DATA));
  /* Every FAIL jumps just past this rule. */
  for (size_t i = start; i < count; i++) {
    if (BPF_CLASS(prog[i].code) != BPF_JMP) continue;
    if (prog[i].jf == FAIL) {
      const size_t offset = count - (i + 1);
      if (offset > 254) die("rule too long", rule);
      prog[i].jf = (uint8_t)offset;
    }
  }
}

int main(int argc, char** argv) {
  int error = EPERM, i = 1;
  if (i + 1 < argc && strcmp(argv[i], "--errno") == 0) {
    error = lookup(errnos, sizeof errnos / sizeof errnos[0], argv[i + 1], strlen(argv[i + 1]));
    if (error <= 0) die("unknown errno", argv[i + 1]);
    i += 2;
  }
  /* Calls of another ABI are let through: their numbers mean other calls. */
  emit(BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(struct seccomp_data, arch));
  emit(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, AUDIT_ARCH_X86_64);
  emit(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW);
  int rules = 0;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++, rules++) emitRule(argv[i], error);
  if (rules == 0 || i + 1 >= argc) {
    fprintf(stderr, "usage: seccomp-deny [--errno E] SYSCALL[:ARGn=VALUE|ARGn>=VALUE,...]... -- PROGRAM ARGS...\n");
    return 125;
  }
  emit(BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW);

  struct sock_fprog filter = {.len = (unsigned short)count, .filter = prog};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die("PR_SET_NO_NEW_PRIVS", strerror(errno));
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) die("PR_SET_SECCOMP", strerror(errno));
  execvp(argv[i + 1], argv + i + 1);
  die("exec", strerror(errno));
  return 125;
}
