"""Shared helpers of the secrets e2e tests: the stand-in service, the config file and a child that
reports what it received."""
import hashlib
import json
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fakes"))

API_KEY = "key-SECRETAPIKEY-1"
PY = "/usr/bin/python3"

# Writes the environment it got as JSON to the file named by its first argument.
DUMP_ENV = "import os,json,sys; json.dump(dict(os.environ), open(sys.argv[1], 'w'))"


def config_file(home):
    return home / ".config" / "kivo" / "kivo.yml"


def fallback_path(home, addr, key, project, config):
    digest = hashlib.sha256(f"{addr}:{key}:{project}:{config}".encode()).hexdigest()[:32]
    return home / ".config" / "kivo" / "fallback" / f".secrets-{digest}.json"


def env_for(svc, **extra):
    e = {"KIVO_ADDR": svc.url, "KIVO_API_KEY": API_KEY}
    e.update(extra)
    return e


def read_json(path):
    return json.loads(pathlib.Path(path).read_text())
