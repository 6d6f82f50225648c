"""Put first on a server child's PYTHONPATH to slow its recognitions down:
while the file that KANPR_TEST_SLOW_FLAG names exists, each recognition
waits KANPR_TEST_SLOW_SECONDS (default 6) before it starts, so a test can
catch recognitions in progress. With KANPR_TEST_SLOW_STEP=reading the wait
is in the library's reading of the plates instead, where the server holds
its shared recogniser. A slowed call first creates "<flag>.slowed", so the
test knows one is under way."""

import os

_flag = os.environ.get("KANPR_TEST_SLOW_FLAG")
if _flag:
    import time

    import kestrova_anpr
    from kestrova_anpr import kestrova_anpr_server_app as _app

    def _slowed(work):
        def slow(*args, **kwargs):
            if os.path.exists(_flag):
                open(_flag + ".slowed", "a").close()
                time.sleep(float(os.environ.get("KANPR_TEST_SLOW_SECONDS", "6")))
            return work(*args, **kwargs)

        return slow

    if os.environ.get("KANPR_TEST_SLOW_STEP") == "reading":
        kestrova_anpr.kestrova_anpr_from_cv2 = _slowed(kestrova_anpr.kestrova_anpr_from_cv2)
    else:
        _app.process_image = _slowed(_app.process_image)
