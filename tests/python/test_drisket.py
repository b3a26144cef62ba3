"""drisket from Python: location records, the Path facade, transfers against a local S3
server (s3rver), and the request signature checked against botocore's own signer."""
import hashlib
import http.server
import logging
import os
import sys
import threading

import pytest

from pellam.service.vorrel import drisket as d
from s3rver_helper import aws_settings, running_s3rver


@pytest.fixture
def aws_env():
    with aws_settings() as point_at:
        yield point_at


@pytest.fixture(scope="module")
def s3rver():
    with running_s3rver("pybucket", "drisket-py-s3-") as endpoint:
        yield endpoint


@pytest.fixture
def s3(s3rver, aws_env):
    aws_env(s3rver)
    return s3rver


def test_records_and_parsing():
    assert d.to_file("s3://b/k/x") == d.S3File("b", "k/x")
    assert d.to_file("file:///home/x") == d.LocalFile(path="/home/x")
    assert d.to_file("") is None
    assert repr(d.S3File(bucket="b", key="")) == "S3File(bucket='b', key='')"
    assert d.to_uri(d.LocalFile("C:/a b")) == "file://C%3A/a%20b"
    assert d.to_uri(42) is None
    assert d.S3_PREFIXES == ("s3://",) and d.LOCAL_PREFIXES == ("file:///", "file://")
    with pytest.raises(TypeError, match="'uri'"):
        d.to_file(None)
    with pytest.raises(TypeError, match="'uri'"):
        d.Path.list_files(d.LocalFile("/tmp"))
    with pytest.raises(ValueError, match="Incorrect extension provided: yon"):
        d.Path.contains_ext("/tmp", "yon")


def test_dirname_rewrites_the_given_record():
    rec = d.S3File("b", "a/b/c")
    assert d.Path.dirname(rec) == "s3://b/a/b/"
    assert rec.key == "a/b/"
    assert d.Path.join(rec, "x", "y.txt") == "s3://b/a/b/x/y.txt"
    assert d.Path.join("/base", "s3://c/d") is None


def test_local_listing_and_copy(tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "f.txt").write_text("hello")
    rows = sorted(d.Path.list_files(str(tmp_path)))
    assert rows == [("d", str(tmp_path / "d") + "/", True), ("f.txt", str(tmp_path / "f.txt"), False)]
    d.copy_file(src=str(tmp_path / "f.txt"), dst=d.LocalFile(str(tmp_path / "g.txt")))
    assert (tmp_path / "g.txt").read_text() == "hello"
    with pytest.raises(ValueError):
        d.copy_file("", str(tmp_path / "h.txt"))


def test_sync_argument_checks():
    with pytest.raises(ValueError, match="Invalid S3 URI. Must start with 's3://'"):
        d.sync_s3_to_local("/local", "/tmp/x")
    with pytest.raises(TypeError, match="'max_retries'"):
        d.sync_s3_to_local("s3://b/p/", "/tmp/x", max_retries="many")
    with pytest.raises(TypeError, match="'local_directory'"):
        d.sync_s3_to_local("s3://b/p/", d.LocalFile("/tmp/x"))
    assert d.sync_s3_to_local("s3://b/p/", "/tmp/x", max_retries=0) is None


def test_s3_round_trip_with_a_python_logger(s3, tmp_path, caplog):
    log = logging.getLogger("drisket-test")
    caplog.set_level(logging.DEBUG, logger="drisket-test")
    src = tmp_path / "in.bin"
    src.write_bytes(b"\x00\x01payload")
    d.copy_file(str(src), "s3://pybucket/dir/in.bin", logger=log)
    assert d.Path.exists("s3://pybucket/dir/in.bin")
    assert d.Path.is_dir("s3://pybucket/dir/")
    assert d.Path.list_files(uri="s3://pybucket/dir/", dirs=False, files=True) == [
        ("in.bin", "s3://pybucket/dir/in.bin", False)]
    out = tmp_path / "out"
    out.mkdir()
    got = d.download_file_s3(d.S3File("pybucket", "dir/in.bin"), str(out), logger=log)
    assert got == d.LocalFile(str(out / "in.bin"))
    assert (out / "in.bin").read_bytes() == b"\x00\x01payload"
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == f"Copy. From: {src}. To: s3://pybucket/dir/in.bin"
    assert "downloading from s3. bucket: pybucket. key: dir/in.bin" in messages
    assert messages[-1] == "perc: 100.00%"

    assert d.Path.rm("s3://pybucket/dir/in.bin", logger=log) is True
    assert not d.Path.exists("s3://pybucket/dir/in.bin")
    caplog.clear()
    assert d.Path.rm("s3://no-such-bucket/x", logger=log) is False
    assert caplog.records[-1].levelno == logging.ERROR
    assert caplog.records[-1].getMessage().startswith("Couldn't delete: s3://no-such-bucket/x. Reason: ")


def test_s3_failures_raise_client_error(s3, tmp_path):
    with pytest.raises(d.ClientError) as err:
        d.download_file_s3(d.S3File("pybucket", "missing.bin"), str(tmp_path))
    assert err.value.response["Error"]["Code"] == "404"
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(ValueError, match="'bad bucket'"):
        d.download_file_s3(d.S3File("bad bucket", "x"), str(tmp_path))


def test_streaming_output_and_lines(s3):
    with d.open_output("s3://pybucket/stream/lines.txt") as out:
        out.write(b"alpha\r\nbeta\n")
    assert d.read_lines("s3://pybucket/stream/lines.txt") == ["alpha", "beta"]
    assert d.read_bytes("s3://pybucket/stream/lines.txt") == b"alpha\r\nbeta\n"


def test_a_stream_left_by_an_exception_or_dropped_unclosed_leaves_nothing(s3, tmp_path):
    for where in ("s3://pybucket/stream/failed.txt", str(tmp_path / "failed.txt")):
        with pytest.raises(RuntimeError):
            with d.open_output(where) as out:
                out.write(b"half of it")
                raise RuntimeError("the producer failed")
        assert not d.Path.exists(where)
        out = d.open_output(where)
        out.write(b"half of it")
        del out
        assert not d.Path.exists(where)
    assert list(tmp_path.iterdir()) == []


class _Capture(http.server.BaseHTTPRequestHandler):
    requests = []

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        _Capture.requests.append((self.command, self.path, dict(self.headers.items()), body))
        if self.command == "POST" and "delete" in self.path:
            # One key the service would not delete, reported inside a successful answer.
            reply = (b"<DeleteResult><Error><Key>p q/x</Key><Code>AccessDenied</Code>"
                     b"<Message>Access Denied</Message></Error></DeleteResult>")
        else:
            reply = (b"<ListBucketResult><IsTruncated>false</IsTruncated>"
                     b"<Contents><Key>p q/x</Key><Size>1</Size></Contents></ListBucketResult>")
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)) if self.command != "HEAD" else "1")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply)

    do_GET = do_PUT = do_HEAD = do_POST = do_DELETE = _answer

    def log_message(self, *args):
        pass


def test_signature_matches_botocore(aws_env, tmp_path):
    sys.path.insert(0, "/usr/lib/python3/dist-packages")
    import awscli  # noqa: F401  (makes its bundled botocore importable)
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Capture)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        aws_env(f"http://127.0.0.1:{server.server_address[1]}")
        os.environ["AWS_SECRET_ACCESS_KEY"] = "s3cr3t/with+chars"
        _Capture.requests.clear()
        d.Path.exists("s3://my-bucket/dir a/key+b=c&d~e.txt")            # HEAD
        d.Path.list_files("s3://my-bucket/p q/")                          # listings with a query
        (tmp_path / "f").write_bytes(b"body bytes")
        d.upload_file_s3(d.LocalFile(str(tmp_path / "f")), d.S3File("my-bucket", "up/f"))  # PUT with a body
        d.Path.rmtree("s3://my-bucket/p q/")                              # POST ?delete
    finally:
        server.shutdown()
    assert len(_Capture.requests) >= 5
    creds = Credentials("S3RVER", "s3cr3t/with+chars")
    for method, path, headers, body in _Capture.requests:
        auth = headers["Authorization"]
        assert "s3cr3t" not in auth
        signed = auth.split("SignedHeaders=")[1].split(",")[0].split(";")
        assert {"host", "x-amz-date", "x-amz-content-sha256"} <= set(signed)
        lower = {k.lower(): v for k, v in headers.items()}
        assert lower["x-amz-content-sha256"] == hashlib.sha256(body).hexdigest()
        req = AWSRequest(method=method, url=f"http://{lower['host']}{path}",
                         headers={h: lower[h] for h in signed}, data=body)
        req.context["timestamp"] = lower["x-amz-date"]
        signer = S3SigV4Auth(creds, "s3", "us-east-1")
        canonical = signer.canonical_request(req)
        expected = signer.signature(signer.string_to_sign(req, canonical), req)
        assert auth.endswith("Signature=" + expected), (method, path, canonical)


def test_keys_a_multi_object_delete_refuses_are_reported(aws_env, caplog):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Capture)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    log = logging.getLogger("drisket-test")
    caplog.set_level(logging.DEBUG, logger="drisket-test")
    try:
        aws_env(f"http://127.0.0.1:{server.server_address[1]}")
        assert d.Path.rmtree("s3://my-bucket/p q/", logger=log) is False
    finally:
        server.shutdown()
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == ["Couldn't delete: s3://my-bucket/p q/. Reason: 1 of 1 keys not deleted: "
                      "p q/x (AccessDenied: Access Denied)"]


EXISTENCE_CALLS = [
    lambda: d.Path.list_files("s3://gone/"),
    lambda: d.Path.list_files("s3://gone/a/b/"),
    lambda: d.Path.exists("s3://gone/"),
    lambda: d.Path.exists("s3://gone/a/obj"),
    lambda: d.Path.is_dir("s3://gone/a/b/"),
    lambda: d.Path.is_file("s3://gone/a/obj"),
    lambda: d.Path.contains_ext("s3://gone/a/"),
]


def test_a_stopped_server_is_an_error_not_absence(aws_env):
    with running_s3rver("gone", "drisket-py-gone-") as endpoint:
        aws_env(endpoint)
        with d.open_output("s3://gone/a/b/obj") as out:
            out.write(b"x")
        assert d.Path.list_files("s3://gone/a/b/") == [("obj", "s3://gone/a/b/obj", False)]
    for call in EXISTENCE_CALLS:
        with pytest.raises(d.ClientError) as err:
            call()
        assert err.value.response["Error"]["Code"] == "NetworkError"


class _Refuse(http.server.BaseHTTPRequestHandler):
    def _answer(self):
        body = b"<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
        self.send_response(403)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_HEAD = _answer

    def log_message(self, *args):
        pass


def test_access_denied_is_an_error_not_absence(aws_env):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Refuse)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        aws_env(f"http://127.0.0.1:{server.server_address[1]}")
        for call in EXISTENCE_CALLS:
            with pytest.raises(d.ClientError) as err:
                call()
            assert err.value.response["ResponseMetadata"]["HTTPStatusCode"] == 403
        with pytest.raises(d.ClientError) as err:
            d.Path.list_files("s3://gone/")
        assert err.value.response["Error"]["Code"] == "AccessDenied"
    finally:
        server.shutdown()
