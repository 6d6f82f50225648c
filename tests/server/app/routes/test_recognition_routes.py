import asyncio
import base64
import io

import pytest
from PIL import Image

from kestrova_anpr import kestrova_anpr_server_app as m
from kestrova_anpr import kestrova_anpr_server_mcp as mcp_module
from support.detection_app import jpeg, make_client, plate

ANSWER_KEYS = [
    "success",
    "detection_id",
    "timestamp",
    "results",
    "processing_sec",
    "detector_sec",
    "ocr_sec",
]


@pytest.fixture
def api(monkeypatch, tmp_path):
    return make_client(monkeypatch, tmp_path)


def test_build_response_fields_and_rounding():
    enriched = plate(mmc_make="Audi", mmc_make_conf=0.9, mmc_extra="x", other=1)
    r = m._build_response(
        {
            "results": [plate(), enriched],
            "processing_sec": 0.12345,
            "detector_sec": 1.2345,
            "ocr_sec": 2,
            "mmc_error": "quota",
        }
    )
    assert r.success and r.detection_id is None and r.error is None
    assert (r.processing_sec, r.detector_sec, r.ocr_sec) == (0.123, 1.234, 2)
    assert r.mmc_error == "quota" and r.mmc_request_id is None
    first, second = r.results
    assert first.plate_text == "AB123" and first.mmc_make is None
    assert second.mmc_make == "Audi" and second.mmc_make_conf == 0.9 and second.mmc_model is None
    assert "mmc_extra" not in second.model_dump()
    with pytest.raises(KeyError):
        m._build_response(
            {"results": [{"ocr": "X"}], "processing_sec": 0, "detector_sec": 0, "ocr_sec": 0}
        )
    fail = m._error_response("boom")
    assert (fail.success, fail.results, fail.error, fail.detection_id) == (False, [], "boom", None)


@pytest.mark.parametrize("mmc", [False, True])
def test_three_input_forms(api, mmc):
    client, fake = api
    base = "/api/anpr/mmc" if mmc else "/api/anpr"
    image = jpeg()
    answers = [
        client.post(
            base,
            files={"image": ("a.jpg", image)},
            data={"region": "na"},
            params={"source": "  gate   one ", "region": "ignored"},
        ),
        client.post(
            base + "/base64", json={"image": base64.b64encode(image).decode(), "region": "eu"}
        ),
        client.post(base + "/binary", content=image, params={"region": "korea", "store": "false"}),
    ]
    for a in answers:
        assert a.status_code == 200
        body = a.json()
        assert body["success"] is True
        assert (
            list(body)[:3] == ["success", "detection_id", "timestamp"] or "detection_id" not in body
        )
        assert body["results"] == [
            {
                "plate_text": "AB123",
                "confidence": 97.0,
                "bbox": [10, 20, 110, 60],
                "detection_confidence": 88.0,
            }
        ]
        assert body["processing_sec"] == 0.123 and "error" not in body
    assert [c["region"] for c in fake.calls] == ["na", "eu", "korea"]
    assert {c["use_mmc"] for c in fake.calls} == {int(mmc)}
    assert fake.calls[0]["source"] == "gate one" and fake.calls[0]["client_ip"] == "testclient"
    assert [c["store"] for c in fake.calls] == [True, True, False]
    assert "detection_id" not in answers[2].json() and answers[0].json()["detection_id"] >= 1


@pytest.mark.parametrize(
    "path,prefix",
    [
        ("/api/anpr", "ANPR error: "),
        ("/api/anpr/base64", "ANPR base64 error: "),
        ("/api/anpr/binary", "ANPR binary error: "),
        ("/api/anpr/mmc", "ANPR+MMC error: "),
        ("/api/anpr/mmc/base64", "ANPR+MMC base64 error: "),
        ("/api/anpr/mmc/binary", "ANPR+MMC binary error: "),
    ],
)
def test_failure_record_and_prefix(api, path, prefix):
    client, fake = api
    if path.endswith("base64"):
        a = client.post(path, json={"image": "abc"})  # wrong padding
    elif path.endswith("binary"):
        a = client.post(path, content=b"")
    else:
        a = client.post(path, files={"image": ("e.jpg", b"")})
    body = a.json()
    assert a.status_code == 200 and body["success"] is False and body["results"] == []
    assert body["error"] and "detection_id" not in body
    assert m.state.error_count == 1
    assert client.logs == [(prefix + body["error"], "error")]


def test_http_refusal_passes_through_uncounted(api):
    client, fake = api
    fake.refuse = m.HTTPException(status_code=503, detail="Models not loaded")
    a = client.post("/api/anpr/binary", content=jpeg())
    assert (a.status_code, a.json()) == (503, {"detail": "Models not loaded"})
    assert m.state.error_count == 0 and client.logs == []
    # base64 that does not decode fails before the processing is reached
    assert client.post("/api/anpr/base64", json={"image": "abc"}).json()["success"] is False


def test_request_validation(api):
    client, _ = api
    assert client.post("/api/anpr").status_code == 422
    assert client.post("/api/anpr/binary?store=maybe", content=jpeg()).status_code == 422
    assert client.post("/api/anpr/base64", json={"region": "x"}).status_code == 422
    assert m.state.error_count == 0


def test_oversized_images_refused_before_decoding(api):
    client, fake = api
    big = b"\0" * (32 * 1024 * 1024 + 1)
    too_large = {"detail": "Image too large (limit 32 MiB)"}
    for a in [
        client.post("/api/anpr", files={"image": ("big.jpg", big)}),
        client.post("/api/anpr/binary", content=big),
        client.post("/api/anpr/base64", json={"image": base64.b64encode(big).decode()}),
    ]:
        assert (a.status_code, a.json()) == (413, too_large)
    assert fake.calls == []


def test_wrapped_base64_is_judged_by_the_picture_it_holds(api):
    # As the base64 command writes it: lines of 76 characters, whose line
    # breaks the decoder skips. A picture at the limit is read, one byte more
    # is refused, on the route and the tool alike.
    client, fake = api
    limit = 32 * 1024 * 1024
    out = io.BytesIO()
    Image.new("RGB", (4096, 2730), (90, 90, 90)).save(out, "BMP")
    picture = out.getvalue()
    picture += b"\0" * (limit - len(picture))  # trailing bytes the reader leaves alone
    too_large = "Image too large (limit 32 MiB)"
    for extra, read in [(b"", True), (b"\0", False)]:
        text = base64.encodebytes(picture + extra).decode()
        a = client.post("/api/anpr/base64", json={"image": text}, params={"store": "false"})
        tool = mcp_module._dispatch_tool("detect_plate", {"image_base64": text})
        if read:
            assert a.status_code == 200 and a.json()["success"]
            assert asyncio.run(tool)["count"] == 1
        else:
            assert (a.status_code, a.json()) == (413, {"detail": too_large})
            with pytest.raises(ValueError, match=r"^Image too large \(limit 32 MiB\)$"):
                asyncio.run(tool)
    assert [len(c["image"]) for c in fake.calls] == [limit, limit]


def multipart(parts, fields):
    """A multipart body written by hand: clients drop an empty file name."""
    out = b""
    for name, filename, content in parts:
        out += (
            (
                b'--B\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n\r\n'
                % (name.encode(), filename.encode())
            )
            + content
            + b"\r\n"
        )
    for name, value in fields.items():
        out += b'--B\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (
            name.encode(),
            value.encode(),
        )
    return out + b"--B--\r\n"


def test_batch(api):
    client, fake = api
    files = [
        ("images", ("a.jpg", jpeg())),
        ("images", ("b.jpg", b"not an image")),
        ("images", ("", jpeg())),
    ]
    body = multipart([(n, f, c) for n, (f, c) in files], {"region": "na"})
    a = client.post(
        "/api/anpr/batch",
        content=body,
        params={"store": "false"},
        headers={"content-type": "multipart/form-data; boundary=B"},
    )
    body = a.json()
    assert a.status_code == 200 and list(body) == ["total_images", "total_plates", "results"]
    assert body["total_images"] == 3 and body["total_plates"] == 2
    ok, bad, unnamed = body["results"]
    assert list(ok)[:4] == ["index", "filename", "success", "detection_id"]
    assert (
        ok["detection_id"] is None and ok["error"] is None and ok["results"][0]["mmc_make"] is None
    )
    assert list(bad) == ["index", "filename", "success", "error"] and bad["success"] is False
    assert (unnamed["index"], unnamed["filename"]) == (2, "image_2")
    assert m.state.error_count == 1 and client.logs == []
    assert {c["region"] for c in fake.calls} == {"na"} and {c["use_mmc"] for c in fake.calls} == {0}

    fake.refuse = m.HTTPException(status_code=503, detail="Models not loaded")
    body = client.post("/api/anpr/mmc/batch", files=files[:1]).json()
    assert body["results"][0]["error"] == "503: Models not loaded"
    # Without a region the batch reads under the one in force as it starts.
    assert fake.calls[-1]["use_mmc"] == 1 and fake.calls[-1]["region"] == "univ"


def test_batch_limits(api):
    client, fake = api
    many = [("images", (f"{i}.jpg", b"x")) for i in range(101)]
    assert client.post("/api/anpr/batch", files=many).status_code == 413
    big = [("images", ("big.jpg", b"\0" * (32 * 1024 * 1024 + 1)))]
    assert client.post("/api/anpr/batch", files=big).status_code == 413
    # A region the server does not know refuses the whole batch.
    a = client.post("/api/anpr/mmc/batch", files=many[:2], data={"region": "eurpoe"})
    assert (a.status_code, a.json()) == (
        400,
        {"detail": "Unknown region 'eurpoe': the region names are listed at GET /api/regions"},
    )
    assert fake.calls == [] and m.state.error_count == 0


def test_openapi_documents_routes(api):
    client, _ = api
    spec = client.get("/openapi.json").json()
    post = spec["paths"]["/api/anpr/base64"]["post"]
    assert post["tags"] == ["Detection"]
    assert post["description"] == "Detect plates from a base64-encoded image (local only, no MMC)."
    names = {p["name"]: p["in"] for p in post["parameters"]}
    assert names == {"store": "query", "source": "query"}
    upload = spec["paths"]["/api/anpr/mmc"]["post"]
    assert upload["tags"] == ["Detection + MMC"] and "description" not in upload
    assert "multipart/form-data" in upload["requestBody"]["content"]
    assert "requestBody" not in spec["paths"]["/api/anpr/url"]["post"]
    assert spec["paths"]["/api/history/export/{fmt}"]["get"]["description"].startswith("Export")
