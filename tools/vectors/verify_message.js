#!/usr/bin/env node
// Recovers the signer of a personal-message signature with ethers:
// node verify_message.js <message hex> <signature hex>. Prints the address. Used by the C++
// tests to show that the admin API's signatures verify in an independent implementation.
'use strict';
const ethers = require('../../test/peers/node_modules/ethers');

const message = ethers.getBytes(process.argv[2]);
process.stdout.write(ethers.verifyMessage(message, process.argv[3]) + '\n');
