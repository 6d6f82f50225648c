"""Put first on a server child's PYTHONPATH to slow its recognitions down:
while the file that KANPR_TEST_SLOW_FLAG names exists, each recognition
waits KANPR_TEST_SLOW_SECONDS (default 6) before it starts, so a test can
catch recognitions in progress."""

import os

_flag = os.environ.get("KANPR_TEST_SLOW_FLAG")
if _flag:
    import time

    from kestrova_anpr import kestrova_anpr_server_app as _app

    _recognise = _app.process_image

    def _slow_process_image(*args, **kwargs):
        if os.path.exists(_flag):
            time.sleep(float(os.environ.get("KANPR_TEST_SLOW_SECONDS", "6")))
        return _recognise(*args, **kwargs)

    _app.process_image = _slow_process_image
