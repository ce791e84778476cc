#!/usr/bin/env node
// Writes a key file with ethers: node encrypt_keyfile.js <file>, then the private key (hex) and
// the password on standard input, one per line (so neither appears in the process list or the
// environment). The file uses scrypt with N 131072 and the key "Crypto", as other wallets
// write it. Used by the C++ tests to show that key files of an independent implementation
// import into ours.
'use strict';
const fs = require('fs');
const ethers = require('../../test/peers/node_modules/ethers');

const [privateKey, password] = fs.readFileSync(0, 'utf8').split('\n');
const wallet = new ethers.Wallet(privateKey.trim());
const json = ethers.encryptKeystoreJsonSync({ address: wallet.address, privateKey: wallet.privateKey }, password,
                                            { scrypt: { N: 131072 } });
// The section is written as "Crypto", whatever ethers' own spelling.
const parsed = JSON.parse(json);
if (parsed.crypto !== undefined) {
  parsed.Crypto = parsed.crypto;
  delete parsed.crypto;
}
fs.writeFileSync(process.argv[2], JSON.stringify(parsed), { mode: 0o600 });
process.stdout.write(JSON.stringify({ address: wallet.address }) + '\n');
