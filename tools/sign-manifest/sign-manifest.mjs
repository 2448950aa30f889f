#!/usr/bin/env node
// Signs a release manifest for the updater: writes MANIFEST.sig holding the base64 of the
// Ed25519 signature over the file's exact bytes. Publish both files side by side.
//
//   node sign-manifest.mjs --key release-private.pem manifest.json [--out manifest.json.sig]
//   node sign-manifest.mjs --new-key release-private.pem release-public.pem
//
// The public key's PEM goes into config/app.yaml (updates/signing_public_key). Keep the
// private key out of the repository.
import { createPrivateKey, createPublicKey, generateKeyPairSync, sign, verify } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import process from 'node:process';

function usage(msg) {
  if (msg) console.error(`sign-manifest: ${msg}`);
  console.error('usage: sign-manifest.mjs --key PRIVATE.pem MANIFEST [--out SIG]');
  console.error('       sign-manifest.mjs --new-key PRIVATE.pem PUBLIC.pem');
  process.exit(2);
}

const args = process.argv.slice(2);
if (args[0] === '--new-key') {
  if (args.length !== 3) usage();
  const { privateKey, publicKey } = generateKeyPairSync('ed25519');
  writeFileSync(args[1], privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600, flag: 'wx' });
  writeFileSync(args[2], publicKey.export({ type: 'spki', format: 'pem' }), { flag: 'wx' });
  process.exit(0);
}

let keyFile = '';
let out = '';
let manifest = '';
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--key') keyFile = args[++i] ?? '';
  else if (args[i] === '--out') out = args[++i] ?? '';
  else if (!manifest) manifest = args[i];
  else usage(`unexpected argument ${args[i]}`);
}
if (!keyFile || !manifest) usage();

let key;
try {
  key = createPrivateKey(readFileSync(keyFile));
} catch (e) {
  usage(`cannot read private key ${keyFile}: ${e.message}`);
}
if (key.asymmetricKeyType !== 'ed25519') usage(`${keyFile} is not an Ed25519 key`);

const body = readFileSync(manifest);
try {
  const m = JSON.parse(body.toString('utf8'));
  if (!m.latestVersion || !m.minSupportedVersion || !m.platforms) usage(`${manifest} lacks latestVersion, minSupportedVersion or platforms`);
} catch (e) {
  usage(`${manifest} is not JSON: ${e.message}`);
}
const signature = sign(null, body, key);
// Checked once more with the public half, so a broken key never publishes a bad signature.
if (!verify(null, body, createPublicKey(key), signature)) usage('signature does not verify');
writeFileSync(out || `${manifest}.sig`, signature.toString('base64') + '\n');
