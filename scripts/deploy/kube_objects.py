"""The objects kubectl renders, read from its JSON output: one or more JSON documents, a List's
items taken apart. Shared by the manifest check and the pod check."""
import json


def read(path):
    text, objects, pos = open(path).read(), [], 0
    decoder = json.JSONDecoder()
    while pos < len(text):
        if text[pos].isspace():
            pos += 1
            continue
        obj, pos = decoder.raw_decode(text, pos)
        objects.extend(obj["items"] if obj.get("kind") == "List" else [obj])
    return objects


def desired(obj):
    """An object's desired state: the block the Kubernetes API keeps under this key."""
    return obj.setdefault("spec", {})


def podTemplate(deployment):
    """The pod a Deployment runs: the part of the manifest its replicas are made from."""
    return desired(desired(deployment)["template"])
