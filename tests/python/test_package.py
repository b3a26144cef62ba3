import importlib


def test_package_imports():
    pkg = importlib.import_module("pellam.service.vorrel")
    assert pkg.__name__ == "pellam.service.vorrel"
