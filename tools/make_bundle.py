#!/usr/bin/python3
"""Packs a directory's runner files into an encrypted policy bundle.

    make_bundle.py [--if-changed] RL_DIR KEY_FILE OUT

Every RL_DIR/*.yaml becomes one entry of a flat JSON object, keyed by the file
name without ".yaml" (the key the controller derives from a runner file's
path), its value the file's text. The object is encrypted with AES-256-GCM
under the 32-byte key written as 64 hex digits in KEY_FILE, with a fresh
12-byte IV, and written as IV || tag (16 bytes) || ciphertext.
With --if-changed an existing OUT that decrypts to the same entries is left
as it is. Needs Debian's python3-cryptography.
"""
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def read_bundle(path, key):
    try:
        with open(path, "rb") as f:
            blob = f.read()
        iv, tag, ciphertext = blob[:12], blob[12:28], blob[28:]
        return json.loads(AESGCM(key).decrypt(iv, ciphertext + tag, None))
    except Exception:
        return None


def main(argv):
    if_changed = len(argv) > 1 and argv[1] == "--if-changed"
    if if_changed:
        argv = argv[:1] + argv[2:]
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    rl_dir, key_file, out_path = argv[1:]
    with open(key_file) as f:
        key = bytes.fromhex(f.read().strip())
    if len(key) != 32:
        sys.stderr.write("key file must hold 64 hex digits\n")
        return 2
    entries = {}
    for name in sorted(os.listdir(rl_dir)):
        if name.endswith(".yaml") and name != "bundle_manifest.yaml":
            with open(os.path.join(rl_dir, name), encoding="utf-8") as f:
                entries[name[: -len(".yaml")]] = f.read()
    if if_changed and read_bundle(out_path, key) == entries:
        print("bundle: %s is up to date (%d entries)" % (out_path, len(entries)))
        return 0
    plaintext = json.dumps(entries, separators=(",", ":")).encode("utf-8")
    iv = os.urandom(12)
    sealed = AESGCM(key).encrypt(iv, plaintext, None)  # ciphertext || tag
    ciphertext, tag = sealed[:-16], sealed[-16:]
    tmp = out_path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(iv + tag + ciphertext)
    os.replace(tmp, out_path)
    print("bundle: %d entries -> %s" % (len(entries), out_path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
