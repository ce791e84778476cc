#!/usr/bin/env node
// Reference vectors for the consensus encodings, from ethers v6: the leader's public data (RLP),
// the ABI encoding of messages and other fields with its Keccak-256, and the 85-byte receipt
// preimage with its hash.
//
//   node tools/vectors/consensus_encodings.js > test/vectors/consensus_encodings.json

const path = require('path');

const repo = path.resolve(__dirname, '..', '..');
function loadEthers() {
  try {
    return require(path.join(repo, 'test', 'peers', 'node_modules', 'ethers'));
  } catch (e) {
    return require('ethers');
  }
}
const { ethers } = loadEthers();

const padded = ethers.hexlify(ethers.toUtf8Bytes('padded'));

const leaderData = [
  { outputs: [], code: 1 },
  { outputs: ['0x01'], code: 0 },
  { outputs: ['0x'], code: 2 },
  { outputs: ['0x01', '0x'], code: 3 },
  { outputs: ['0x' + 'ab'.repeat(60), '0x7f', '0x80'], code: 1 },
  { outputs: ['0x' + '11'.repeat(1100)], code: 0 },
].map((c) => ({
  outputs: c.outputs,
  code: c.code,
  encoded: c.code === 3 ? '0x' : ethers.encodeRlp([...c.outputs, padded]),
}));

const messageType = 'tuple(uint8 messageType, address recipient, uint256 value, bytes data, bool onAcceptance, uint256 saltNonce)[]';
const coder = ethers.AbiCoder.defaultAbiCoder();
const messageSets = [
  { messages: [], otherFieldsHash: ethers.keccak256(ethers.toUtf8Bytes('other')) },
  {
    messages: [
      {
        messageType: 1,
        recipient: '0x' + '12'.repeat(20),
        value: '1000000000000000000',
        data: '0xdeadbeef',
        onAcceptance: true,
        saltNonce: '7',
      },
    ],
    otherFieldsHash: '0x' + '00'.repeat(32),
  },
  {
    messages: [
      { messageType: 0, recipient: '0x' + 'ff'.repeat(20), value: '0', data: '0x', onAcceptance: false, saltNonce: '0' },
      {
        messageType: 255,
        recipient: '0x' + '01'.repeat(20),
        value: (2n ** 256n - 1n).toString(),
        data: '0x' + '5a'.repeat(33),
        onAcceptance: true,
        saltNonce: (2n ** 255n).toString(),
      },
    ],
    otherFieldsHash: ethers.keccak256('0x01'),
  },
].map((c) => {
  const tuples = c.messages.map((m) => [m.messageType, m.recipient, m.value, m.data, m.onAcceptance, m.saltNonce]);
  const encoded = coder.encode([messageType, 'bytes32'], [tuples, c.otherFieldsHash]);
  return { ...c, encoded, hash: ethers.keccak256(encoded) };
});

const receipts = [
  { address: '0x' + '00'.repeat(20), salt: '1', code: 0, set: 0 },
  { address: '0x' + 'a1'.repeat(20), salt: (2n ** 256n - 1n).toString(), code: 3, set: 1 },
  { address: '0x' + '3c'.repeat(20), salt: '123456789', code: 1, set: 2 },
].map((r) => {
  const m = messageSets[r.set].hash;
  const preimage = ethers.solidityPacked(['address', 'uint8', 'bytes32', 'uint256'], [r.address, r.code, m, r.salt]);
  return { ...r, messagesAndOtherFieldsHash: m, preimage, hash: ethers.keccak256(preimage) };
});

process.stdout.write(JSON.stringify({ leaderData, messageSets, receipts }, null, 2) + '\n');
