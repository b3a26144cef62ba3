"""A local S3 server (s3rver) and AWS settings that point at it, for the tests that move files
to and from S3."""
import contextlib
import os
import shutil
import socket
import subprocess
import tempfile
import time
from conftest import SOURCE_PATH

SOURCE_DIR = str(SOURCE_PATH)
S3RVER = os.path.join(SOURCE_DIR, ".tools", "node_modules", ".bin", "s3rver")
AWS_ENV = ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION", "AWS_DEFAULT_REGION",
           "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_PROFILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_s3rver(data, bucket, output=subprocess.DEVNULL, env=None, silent=True):
    """Starts s3rver on `data` with one empty bucket and waits until it answers; returns the
    process and its endpoint URL. A server that does not answer is stopped before the error."""
    port = free_port()
    proc = subprocess.Popen([S3RVER, "-d", data, "-a", "127.0.0.1", "-p", str(port)] + (["--silent"] if silent else []) +
                            ["--configure-bucket", bucket],
                            env=dict(os.environ, NODE_OPTIONS="--openssl-legacy-provider", **(env or {})),
                            stdout=output, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return proc, f"http://127.0.0.1:{port}"
            except OSError:
                assert time.monotonic() < deadline, "s3rver did not start"
                time.sleep(0.1)
    except BaseException:
        stop_s3rver(proc)
        raise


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
