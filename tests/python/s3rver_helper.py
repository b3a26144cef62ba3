"""A local S3 server (s3rver) and AWS settings that point at it, for the tests that move files
to and from S3."""
import contextlib
import os
import re
import shutil
import subprocess
import tempfile
import time
from conftest import SOURCE_PATH

SOURCE_DIR = str(SOURCE_PATH)
S3RVER = os.path.join(SOURCE_DIR, ".tools", "node_modules", ".bin", "s3rver")
AWS_ENV = ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_DEFAULT_REGION",
           "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE")


def start_s3rver(data, bucket, output=None, env=None, silent=True):
    """Starts s3rver on `data` with one empty bucket and waits until it listens; returns the
    process and its endpoint URL. `output`, a file opened for reading and writing, keeps what
    the server prints. A server that exits before it listens is an error.

    The server picks its port (0) and names it in its "listening" line: no other process can
    take a port between our choice and its bind, and a loaded machine's slow start is waited
    for as long as the server lives."""
    log = output if output is not None else tempfile.TemporaryFile(mode="w+")
    proc = subprocess.Popen([S3RVER, "-d", data, "-a", "127.0.0.1", "-p", "0"] + (["--silent"] if silent else []) +
                            ["--configure-bucket", bucket],
                            env=dict(os.environ, NODE_OPTIONS="--openssl-legacy-provider", **(env or {})),
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        while True:
            port = listening_port(log)
            if port:
                return proc, f"http://127.0.0.1:{port}"
            assert proc.poll() is None, f"s3rver exited with status {proc.returncode} before it listened"
            time.sleep(0.05)
    except BaseException:
        stop_s3rver(proc)
        raise
    finally:
        if output is None:
            log.close()


def listening_port(log):
    """The port of the "S3rver listening on ADDRESS:PORT" line written so far, else None."""
    log.flush()
    text = os.pread(log.fileno(), 1 << 16, 0).decode(errors="replace")
    match = re.search(r"S3rver listening on \S+:(\d+)", text)
    return int(match.group(1)) if match else None


def stop_s3rver(proc):
    proc.terminate()
    proc.wait(timeout=10)


@contextlib.contextmanager
def running_s3rver(bucket, prefix):
    """Yields the endpoint URL of an s3rver holding one empty bucket; stopped and removed at the end."""
    data = tempfile.mkdtemp(prefix=prefix)
    try:
        # Inside the try: a server that cannot start (not installed) leaves no directory.
        proc, endpoint = start_s3rver(data, bucket)
        try:
            yield endpoint
        finally:
            stop_s3rver(proc)
    finally:
        shutil.rmtree(data, ignore_errors=True)


@contextlib.contextmanager
def aws_settings():
    """Yields point_at(endpoint): s3rver's credentials at that endpoint and nothing else from the
    AWS environment. The environment is restored at the end."""
    saved = {k: os.environ.get(k) for k in AWS_ENV}

    def point_at(endpoint):
        for k in AWS_ENV:
            os.environ.pop(k, None)
        os.environ.update(AWS_ACCESS_KEY_ID="S3RVER", AWS_SECRET_ACCESS_KEY="S3RVER", AWS_REGION="us-east-1",
                          AWS_SHARED_CREDENTIALS_FILE="/nonexistent", AWS_CONFIG_FILE="/nonexistent",
                          AWS_ENDPOINT_URL=endpoint)

    try:
        yield point_at
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
