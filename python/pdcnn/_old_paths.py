"""The package's modules live in sub-packages by role (core, reference,
training, station). Each of their top-level paths (pdcnn.monitor,
pdcnn.train, ...) is a small module that makes itself the module it names,
so that imports and `python3 -m pdcnn.<tool>` written for those paths work."""
import sys
from types import ModuleType

# Top-level path -> the module it is (pdcnn.<path> is pdcnn.<module>).
OLD_PATHS = {
    "classifier": "core.classifier", "dask": "core.dask", "files": "core.files", "geometry": "core.geometry",
    "ood_score": "core.ood_score", "program": "core.program", "recordings": "core.recordings",
    "results": "core.results",
    "forward": "reference.forward", "imaging": "reference.imaging", "network": "reference.network",
    "evaluate": "training.evaluate", "model": "training.model", "ood": "training.ood", "plot": "training.plot",
    "signals": "training.signals", "torch_setup": "training.torch_setup", "train": "training.train",
    "engine": "station.recording_classifier", "guard": "station.guard", "integration": "station.integration",
    "metrics": "station.metrics", "monitor": "station.monitor", "mqtt": "station.mqtt",
    "queries": "station.queries", "retention": "station.retention", "review": "station.review",
    "rules": "station.rules", "signin": "station.signin", "store": "station.store",
}


def same_module(name: str, module: ModuleType) -> None:
    """Makes the module being imported as `name` the object `module`: one
    module under two names, so that a name set on either (a test's
    monkeypatch) is seen through both. Run as a program (`python3 -m
    pdcnn.monitor`: name is __main__), runs module's main() instead."""
    if name == "__main__":
        main = getattr(module, "main", None)
        if main is not None:
            sys.exit(main())
        return
    sys.modules[name] = module
