#!/usr/bin/env node
// Writes test/vectors/eth.json: reference values computed by ethers (an independent
// implementation) for Keccak-256, RLP, transactions of every type, personal-message
// signatures and encrypted key files. The C++ tests read the committed file.
//
//   node tools/vectors/eth_vectors.js            # rewrite test/vectors/eth.json
//   node tools/vectors/eth_vectors.js --check    # exit 1 when the committed file differs
//
// Key files use random salts, so --check compares everything but the key files (which are
// checked by decryption instead).
'use strict';
const fs = require('fs');
const path = require('path');
const ethers = require('../../test/peers/node_modules/ethers');

const root = path.resolve(__dirname, '../..');
const outPath = path.join(root, 'test/vectors/eth.json');

function pattern(len, mul, add) {
  const b = new Uint8Array(len);
  for (let i = 0; i < len; i++) b[i] = (i * mul + add) & 0xff;
  return b;
}

function keccakVectors() {
  const out = [];
  for (const len of [0, 1, 3, 31, 32, 33, 135, 136, 137, 271, 272, 273, 4096]) {
    out.push({ len, digest: ethers.keccak256(pattern(len, 31, 7)) });
  }
  out.push({ len: 1 << 20, digest: ethers.keccak256(pattern(1 << 20, 31, 7)) });
  return out;
}

function rlpVectors() {
  const hex = (b) => ethers.hexlify(b);
  const values = [
    '0x',
    '0x00',
    '0x01',
    '0x7f',
    '0x80',
    '0xff',
    hex(pattern(55, 3, 1)),
    hex(pattern(56, 3, 1)),
    hex(pattern(255, 5, 2)),
    hex(pattern(256, 5, 2)),
    [],
    ['0x'],
    [[], [[]], [[], [[]]]],
    ['0x636174', '0x646f67'],
    [hex(pattern(20, 1, 0)), [hex(pattern(60, 2, 0))], '0x0400'],
    Array.from({ length: 30 }, (_, i) => ethers.toBeHex(i + 1)),
  ];
  return values.map((value) => ({ value, encoded: ethers.encodeRlp(value) }));
}

const kKey = '0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318';

function txVectors() {
  const wallet = new ethers.Wallet(kKey);
  const to = '0x3535353535353535353535353535353535353535';
  const accessList = [
    { address: '0xde0b295669a9fd93d5f28d9ec85e40f4cb697bae', storageKeys: [
      '0x0000000000000000000000000000000000000000000000000000000000000003',
      '0x0000000000000000000000000000000000000000000000000000000000000007'] },
    { address: '0xbb9bc244d798123fde783fcc1c72d3bb8c189413', storageKeys: [] },
  ];
  const cases = [
    { name: 'legacy-eip155', tx: { type: 0, chainId: 1, nonce: 9, gasPrice: 20000000000n, gasLimit: 21000, to, value: 1000000000000000000n, data: '0x' } },
    { name: 'legacy-unprotected', tx: { type: 0, nonce: 0, gasPrice: 1n, gasLimit: 53000, to: null, value: 0n, data: '0x6001600055' } },
    { name: 'legacy-big-chain', tx: { type: 0, chainId: 324, nonce: 300, gasPrice: 250000000n, gasLimit: 100000, to, value: 5n, data: '0xdeadbeef' } },
    { name: 'access-list', tx: { type: 1, chainId: 5, nonce: 1, gasPrice: 30000000000n, gasLimit: 60000, to, value: 0n, data: '0x01020304', accessList } },
    { name: 'dynamic-fee', tx: { type: 2, chainId: 31337, nonce: 0, maxPriorityFeePerGas: 1000000000n, maxFeePerGas: 30000000000n, gasLimit: 21000, to, value: 123456789n, data: '0x' } },
    { name: 'dynamic-fee-create', tx: { type: 2, chainId: 260, nonce: 77, maxPriorityFeePerGas: 0n, maxFeePerGas: 250000000n, gasLimit: 3000000, to: null, value: 0n, data: ethers.hexlify(pattern(300, 11, 5)), accessList } },
    { name: 'dynamic-fee-big-values', tx: { type: 2, chainId: 11155111, nonce: 4294967296, maxPriorityFeePerGas: 2n ** 200n, maxFeePerGas: 2n ** 255n + 1n, gasLimit: 2 ** 40, to, value: 2n ** 256n - 1n, data: '0x00' } },
    { name: 'blob', tx: { type: 3, chainId: 1, nonce: 2, maxPriorityFeePerGas: 1000000000n, maxFeePerGas: 50000000000n, gasLimit: 21000, to, value: 0n, data: '0x', maxFeePerBlobGas: 3000000000n,
      blobVersionedHashes: ['0x01' + '11'.repeat(31), '0x01' + '22'.repeat(31)], accessList } },
  ];
  return cases.map(({ name, tx }) => {
    const t = ethers.Transaction.from(tx);
    const unsignedSerialized = t.unsignedSerialized;
    const signingHash = t.unsignedHash;
    t.signature = wallet.signingKey.sign(signingHash);
    const fields = {};
    for (const [k, v] of Object.entries(tx)) {
      if (k === 'accessList') fields[k] = v;
      else if (k === 'blobVersionedHashes') fields[k] = v;
      else if (typeof v === 'bigint' || typeof v === 'number') fields[k] = ethers.toQuantity(v);
      else fields[k] = v;
    }
    return {
      name, fields, unsignedSerialized, signingHash,
      raw: t.serialized, hash: t.hash, from: t.from,
      yParity: t.signature.yParity, r: t.signature.r, s: t.signature.s,
    };
  });
}

function keyVectors() {
  const keys = [kKey, '0x' + '00'.repeat(31) + '01', '0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140'];
  return keys.map((k) => ({ privateKey: k, address: ethers.computeAddress(k) }));
}

function personalVectors() {
  const wallet = new ethers.Wallet(kKey);
  const messages = ['', 'hello world', 'twelve bytes', 'grüße, 世界', ethers.hexlify(pattern(200, 13, 1))];
  return messages.map((m) => {
    const bytes = m.startsWith('0x') ? ethers.getBytes(m) : ethers.toUtf8Bytes(m);
    return { message: ethers.hexlify(bytes), hash: ethers.hashMessage(bytes), signature: wallet.signMessageSync(bytes) };
  });
}

// ethers writes only scrypt files; the PBKDF2 variant is built from node's own crypto module.
function pbkdf2KeyFile(password, privateKey) {
  const crypto = require('crypto');
  const salt = crypto.randomBytes(32);
  const iv = crypto.randomBytes(16);
  const c = 262144;
  const derived = crypto.pbkdf2Sync(Buffer.from(password, 'utf8'), salt, c, 32, 'sha256');
  const cipher = crypto.createCipheriv('aes-128-ctr', derived.subarray(0, 16), iv);
  const ciphertext = Buffer.concat([cipher.update(Buffer.from(privateKey.slice(2), 'hex')), cipher.final()]);
  const mac = ethers.keccak256(Buffer.concat([derived.subarray(16, 32), ciphertext])).slice(2);
  const address = ethers.computeAddress(privateKey);
  const json = JSON.stringify({
    address: address.slice(2).toLowerCase(), id: crypto.randomUUID(), version: 3,
    crypto: { cipher: 'aes-128-ctr', cipherparams: { iv: iv.toString('hex') }, ciphertext: ciphertext.toString('hex'),
      kdf: 'pbkdf2', kdfparams: { c, dklen: 32, prf: 'hmac-sha256', salt: salt.toString('hex') }, mac },
  });
  return { password, privateKey, address, json };
}

async function keyFileVectors() {
  // Passwords are already in Unicode NFKC form: ethers normalises them, we use the bytes as
  // given, so the two agree exactly for such passwords.
  const cases = [
    { password: 'correct horse battery staple', privateKey: kKey },
    { password: 'pässwörd-日本語-🔑', privateKey: '0x' + 'a5'.repeat(32) },
    { password: '', privateKey: '0x' + '3c'.repeat(32) },
  ];
  const out = [];
  for (const c of cases) {
    const account = { address: ethers.computeAddress(c.privateKey), privateKey: c.privateKey };
    const json = await ethers.encryptKeystoreJson(account, c.password, { scrypt: { N: 1 << 18, r: 8, p: 1 } });
    out.push({ password: c.password, privateKey: c.privateKey, address: account.address, json });
  }
  out.push(pbkdf2KeyFile('pbkdf2 password', '0x' + '5e'.repeat(32)));
  return out;
}

async function main() {
  const check = process.argv.includes('--check');
  const doc = {
    generator: 'tools/vectors/eth_vectors.js with ethers ' + ethers.version,
    keccak: keccakVectors(),
    rlp: rlpVectors(),
    keys: keyVectors(),
    transactions: txVectors(),
    personal: personalVectors(),
  };
  if (check) {
    const committed = JSON.parse(fs.readFileSync(outPath, 'utf8'));
    delete committed.keyFiles;
    if (JSON.stringify(committed) !== JSON.stringify(doc)) {
      console.error('test/vectors/eth.json differs from what ethers computes now');
      process.exit(1);
    }
    return;
  }
  doc.keyFiles = await keyFileVectors();
  fs.writeFileSync(outPath, JSON.stringify(doc, null, 1) + '\n');
}

main().catch((e) => { console.error(e); process.exit(1); });
