import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createPublicKey, verify } from "node:crypto";

import { adminInfo, initAdmin, verifyEnvelope } from "../admin.mjs";
import { canonical, parseJson, writeJson } from "../lib/canonical.mjs";
import { kProvisioningSignaturePrefix, mintProvisioningFile } from "../lib/provisioning_files.mjs";
import { ed25519PublicKeyB64, newEd25519PrivateKey, signingKeyId } from "../admin.mjs";

const vectors = JSON.parse(readFileSync(new URL("./canonical_vectors.json", import.meta.url), "utf8"));

test("canonical payload bytes match the golden vectors", () => {
  for (const v of vectors) assert.equal(canonical(parseJson(v.input)), v.canonical, v.name);
});

test("the reader refuses what is not JSON", () => {
  for (const bad of ['{"a":1,}', '{"a":"\\ud800"}', "[1] 2", '"\u0001"', "01", "1e400"]) {
    assert.throws(() => parseJson(bad), bad);
  }
});

test("writeJson keeps repeats and can reorder and indent", () => {
  const node = parseJson('{"b":1,"a":[2,{"c":3}],"b":4}');
  assert.equal(writeJson(node), '{"b":1,"a":[2,{"c":3}],"b":4}');
  assert.equal(writeJson(node, { reverse: true }), '{"b":4,"a":[2,{"c":3}],"b":1}');
  assert.equal(writeJson(parseJson('{"a":[1]}'), { indent: 2 }), '{\n  "a": [\n    1\n  ]\n}');
  assert.equal(canonical(parseJson(writeJson(node, { indent: 3, reverse: true }))), '{"a":[2,{"c":3}],"b":1}');
});

function provisioningKey() {
  const privateKey = newEd25519PrivateKey();
  const publicKeyB64 = ed25519PublicKeyB64(privateKey);
  return { privateKey, publicKeyB64, keyId: signingKeyId(publicKeyB64) };
}

function signatureHolds(key, minted) {
  const file = JSON.parse(minted.text);
  const message = Buffer.concat([Buffer.from(kProvisioningSignaturePrefix), Buffer.from(canonical(parseJson(
    JSON.stringify(file.payload))))]);
  const publicKey = createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: key.publicKeyB64 }, format: "jwk" });
  return verify(null, message, publicKey, Buffer.from(file.signature.signature_b64, "base64url"));
}

test("signed files verify over the canonical payload, faults break them", async () => {
  await initAdmin();
  const key = provisioningKey();
  const info = { origin: "https://127.0.0.1:4443" };
  const good = await mintProvisioningFile(info, key, { form: "signed", faults: { reorder: true, indent: 4 } });
  assert.equal(good.key_id, key.keyId);
  assert.ok(signatureHolds(key, good));
  const payload = JSON.parse(good.text).payload;
  assert.equal(payload.security.admin_signing_public_key, adminInfo().admin_signing_public_key);
  assert.equal(verifyEnvelope(payload.security.admin_hpke_descriptor).device_id, "device-1");
  assert.ok(!signatureHolds(key, await mintProvisioningFile(info, key, { form: "signed", faults: { change_value: true } })));
  assert.ok(!signatureHolds(key, await mintProvisioningFile(info, key, { form: "signed", faults: { add_member: true } })));
  const repeated = await mintProvisioningFile(info, key, { form: "signed", faults: { repeated_member: true } });
  assert.match(repeated.text, /"expected_admin_fingerprint":"decoy"/);
  const other = await mintProvisioningFile(info, key, { form: "signed", faults: { other_key_id: true } });
  assert.notEqual(other.key_id, key.keyId);
  const padded = await mintProvisioningFile(info, key, { form: "signed", faults: { padded_signature: true } });
  assert.match(JSON.parse(padded.text).signature.signature_b64, /==$/);
  const plain = JSON.parse((await mintProvisioningFile(info, null, { version: 2, agent_id: "label" })).text);
  assert.equal(plain.provisioning_version, 2);
  assert.match(plain.claim_nonce, /^[0-9a-f]{32}$/);
  assert.equal(plain.device.id, "");
  assert.equal(plain.expected_admin_fingerprint, adminInfo().admin_signing_fingerprint);
  await assert.rejects(mintProvisioningFile(info, null, { form: "signed" }));
});
