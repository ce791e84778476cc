#!/usr/bin/env node
// Decrypts a key file with ethers: node decrypt_keyfile.js <file>, password on standard input
// (so it appears neither in the process list nor in the environment). Prints the address and
// the private key as JSON. Used by the C++ tests to show that key files we write are readable
// by an independent implementation.
'use strict';
const fs = require('fs');
const ethers = require('../../test/peers/node_modules/ethers');

const json = fs.readFileSync(process.argv[2], 'utf8');
const password = fs.readFileSync(0, 'utf8');
const account = ethers.decryptKeystoreJsonSync(json, password);
process.stdout.write(JSON.stringify({ address: account.address, privateKey: account.privateKey }) + '\n');
