"""Stand-ins for the server core names the application calls but that are
not built yet (model loading, the health monitor, the make/model/colour
set-up, the tool server module). `install()` adds only what is missing, so
the real names take over as soon as they exist.
"""
import os
import sys
import threading
import time
import types

import kestrova_anpr
from kestrova_anpr import kestrova_anpr_server_app as app_module

MCP_MODULE = "kestrova_anpr.kestrova_anpr_server_mcp"


def init_models(config):
    m = app_module
    try:
        models = config["models"]
        backend = models.get("backend", "cpu")
        m.state.detector = kestrova_anpr.kt_anpr_detector_v17(
            models["detector_model"], backend=backend,
            conf_thres=models.get("confidence", 0.25), iou_thres=0.5)
        m.state.ocr = kestrova_anpr.kt_anpr_ocr_v17(models["ocr_model"], models["region"],
                                                    backend=backend)
        m.state.default_region = models["region"]
        m.state.ocr_cache[models["region"]] = m.state.ocr
        m.add_log("Models loaded successfully!", "success")
        m._init_mmc(config, {"username": "", "signature": ""})
        return True
    except Exception as e:
        m.add_log(f"Failed to load models: {e}", "error")
        return False


class HealthMonitor:
    def __init__(self, config, interval=30, max_failures=3):
        self.config, self.interval, self.max_failures = config, interval, max_failures
        self.consecutive_failures = 0
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._stop.wait, name="health-monitor", daemon=True)
        self._thread.start()
        app_module.add_log(f"Health monitor started (interval={self.interval}s, "
                           f"max_failures={self.max_failures})")

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(5)

    def check(self):
        s = app_module.state
        loaded = s.detector is not None and s.ocr is not None
        return {"model_loaded": loaded, "consecutive_failures": self.consecutive_failures,
                "uptime": round(time.time() - s.start_time, 2), "requests_served": s.request_count,
                "errors": s.error_count, "pid": os.getpid(), "memory_mb": 1.0, "healthy": loaded}


def _release_mmc():
    mmc = app_module.state.mmc
    if mmc is not None and hasattr(mmc, "close"):
        try:
            mmc.close()
        except Exception:
            pass
    app_module.state.mmc = None


def _init_mmc(config, creds):
    m = app_module
    m._release_mmc()
    section = config.get("mmc") or {}
    if not section.get("enabled", True):
        m.add_log("MMC disabled by config")
        return
    backend = (section.get("backend") or "cloud").lower()
    m.state.mmc_backend = backend
    if backend == "local":
        m.add_log("Local MMC init failed: local MMC module unavailable (run: kt-anpr mmc-setup)",
                  "error")
    else:
        m.add_log("MMC client init failed: missing credentials", "warning")


def _query_mmc_usage():
    return {}


def _mcp_module():
    from mcp.server.lowlevel import Server

    module = types.ModuleType(MCP_MODULE)
    module.MCP_AVAILABLE = True
    module.create_mcp_server = lambda: Server("kestrova-anpr")
    return module


def install(monkeypatch=None):
    """Adds the missing names (through `monkeypatch` when given)."""
    names = {"init_models": init_models, "HealthMonitor": HealthMonitor,
             "_release_mmc": _release_mmc, "_init_mmc": _init_mmc,
             "_query_mmc_usage": _query_mmc_usage}
    for name, value in names.items():
        if not hasattr(app_module, name):
            if monkeypatch:
                monkeypatch.setattr(app_module, name, value, raising=False)
            else:
                setattr(app_module, name, value)
    try:
        __import__(MCP_MODULE)
    except ImportError:
        if monkeypatch:
            monkeypatch.setitem(sys.modules, MCP_MODULE, _mcp_module())
        else:
            sys.modules[MCP_MODULE] = _mcp_module()


if __name__ == "__main__":
    # Runs the server entry module with the stand-ins in place (for tests
    # that start a real server process).
    import runpy

    install()
    sys.argv[0] = "kestrova_anpr.server"
    runpy.run_module("kestrova_anpr.server", run_name="__main__", alter_sys=True)
