"""Small text cipher used to keep built-in texts (instructions, service
addresses) out of the plain module data.

A token is URL-safe Base64 of a 12-byte nonce followed by the AES-256-GCM
ciphertext and tag. The 256-bit key is the SHA-256 digest of the key text.
"""

import base64
import hashlib
import os

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

__all__ = ["kt_lumen"]

_NONCE = 12


class kt_lumen:  # noqa: N801 - the name callers use
    """Deciphers tokens made with the same key text."""

    def __init__(self, key):
        if not isinstance(key, str) or not key:
            raise ValueError("key must be a non-empty text")
        self._aead = AESGCM(hashlib.sha256(key.encode("utf-8")).digest())

    def decrypt_string(self, token):
        if isinstance(token, (bytes, bytearray)):
            token = bytes(token).decode("ascii")
        try:
            raw = base64.urlsafe_b64decode(token.encode("ascii"))
            plain = self._aead.decrypt(raw[:_NONCE], raw[_NONCE:], None)
            return plain.decode("utf-8")
        except (ValueError, InvalidTag, UnicodeError) as exc:
            raise ValueError("invalid token") from exc

    def encrypt_string(self, text):
        """Makes a token for `text` (used when the built-in texts are changed)."""
        nonce = os.urandom(_NONCE)
        raw = nonce + self._aead.encrypt(nonce, text.encode("utf-8"), None)
        return base64.urlsafe_b64encode(raw).decode("ascii")
