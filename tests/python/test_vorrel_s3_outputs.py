"""vorrel writing its outputs as S3 objects of a local S3 server, plain and compressed."""
import gzip
import os
import subprocess

import pytest

from pellam.service.vorrel import drisket as d
from s3rver_helper import aws_settings, running_s3rver
from conftest import BUILD_PATH, SOURCE_PATH

BUILD = str(BUILD_PATH)
SOURCE = str(SOURCE_PATH)
ELF = os.path.join(SOURCE, "tests", "fixtures", "cortexm", "app.elf")
CSV_OUTPUTS = {"--slice": "segments.csv", "--blocks": "blocks.csv", "--dump-sym-map": "symmap.csv",
               "--elfinfo": "elfinfo.csv"}


@pytest.fixture
def s3():
    with running_s3rver("outbucket", "vorrel-s3-out-") as endpoint, aws_settings() as point_at:
        point_at(endpoint)
        yield


def run_vorrel(prefix, *extra):
    args = [os.path.join(BUILD, "bin", "vorrel"), "-e", ELF, "-l", "ERROR", *extra]
    for option, name in CSV_OUTPUTS.items():
        args += [option, f"s3://outbucket/{prefix}/app.{name}"]
    args += ["--plot", f"s3://outbucket/{prefix}/app.callgraph.dot"]
    done = subprocess.run(args, capture_output=True, text=True, env=os.environ.copy())
    assert done.returncode == 0, done.stderr


def fetch(key, tmp_path):
    out = tmp_path / key.replace("/", "_")
    out.mkdir()
    got = d.download_file_s3(d.S3File("outbucket", key), str(out))
    with open(got.path, "rb") as f:
        return f.read()


def test_outputs_land_in_s3_and_compressed_copies_hold_the_same_bytes(s3, tmp_path):
    run_vorrel("plain")
    run_vorrel("packed", "-coc")
    for name in CSV_OUTPUTS.values():
        plain = fetch(f"plain/app.{name}", tmp_path)
        assert plain.endswith(b"\r\n")
        assert not d.Path.exists(f"s3://outbucket/packed/app.{name}")
        assert gzip.decompress(fetch(f"packed/app.{name}.gz", tmp_path)) == plain
    # The call graph is never compressed.
    assert fetch("packed/app.callgraph.dot", tmp_path) == fetch("plain/app.callgraph.dot", tmp_path)


@pytest.mark.parametrize("option", ["--slice", "--elfinfo", "--plot"])
def test_a_failed_upload_is_an_output_error(s3, option, tmp_path):
    # The bucket does not exist: the upload at the end of the file fails, exit status 5.
    name = "x.dot" if option == "--plot" else "x.csv"
    done = subprocess.run([os.path.join(BUILD, "bin", "vorrel"), "-e", ELF, option, f"s3://nobucket/{name}"],
                          capture_output=True, text=True, env=os.environ.copy())
    assert done.returncode == 5, done.stderr
    assert "s3://nobucket/" + name in done.stderr


def test_no_credentials_is_refused_before_any_request(s3, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_ACCESS") and not k.startswith("AWS_SECRET")}
    env.update(PELLAM_AWS_CLI=str(tmp_path / "no-aws"), AWS_SHARED_CREDENTIALS_FILE="/nonexistent",
               AWS_CONFIG_FILE="/nonexistent")
    done = subprocess.run([os.path.join(BUILD, "bin", "vorrel"), "-e", ELF, "--elfinfo", "s3://outbucket/nocreds.csv"],
                          capture_output=True, text=True, env=env)
    assert done.returncode == 5, done.stderr
    assert "No S3 credentials found" in done.stderr
    assert not d.Path.exists("s3://outbucket/nocreds.csv")
