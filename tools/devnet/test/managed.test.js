'use strict';
// Every node of a devnet starts its own Zelkor stand-in manager (`--managed`,
// zelkor.start_manager: true) with the node's secrets planted in its environment; a contract
// deployed through consensus runs on the validators' managers and syncs through the full
// node's. Then child-secrets.sh reads /proc/<pid>/environ of every process under each node:
// none holds a TARNWELLNODE_* value of its node.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const devnetLib = require('../devnet.js');
const client = require('../client.js');

const BINARY = process.env.TARNWELL_NODE_BINARY || devnetLib.DEFAULT_BINARY;
const MISSING = devnetLib.peersMissing(BINARY);
const EXERCISE = path.join(devnetLib.ROOT, 'test', 'standins', 'zelkor', 'contracts', 'exercise.toy');
const CHECK = path.join(__dirname, '..', 'child-secrets.sh');

test('managed managers and their executors hold none of the node\'s secrets', { skip: MISSING || false, timeout: 900000 },
  async () => {
    // The node's other secrets, beside the key store's password the devnet hands each node.
    process.env.TARNWELLNODE_NODE_OPERATOR_TOKEN = 'planted-operator-token-for-the-managed-test';
    process.env.TARNWELLNODE_NODE_FALLBACK_SIGNING_KEY = '4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318';
    const devnet = await devnetLib.up({ managed: true, freePorts: true, binary: BINARY });
    let failed = true;
    try {
      const full = devnet.node('full');
      const wallet = await client.fundedWallet(devnet.shared.anvilUrl, full.urls.rpc);
      try {
        const recipient = devnetLib.ethersLib().Wallet.createRandom().address;
        const txId = await client.addTransaction(wallet, devnet.deployment.contracts.ConsensusMain, recipient,
          await client.deployData(fs.readFileSync(EXERCISE), {}), { label: 'deploy' });
        await client.awaitStatus(full.urls.rpc, txId, { status: client.statusCode('Accepted'), label: 'deploy' });
      } finally {
        wallet.provider.destroy();
      }
      const check = await new Promise((resolve) => {
        execFile(CHECK, [devnet.dataDir], { timeout: 60000 },
          (err, stdout, stderr) => resolve({ code: err ? err.code : 0, out: `${stdout}${stderr}` }));
      });
      process.stdout.write(check.out);
      assert.equal(check.code, 0, check.out);
      // Each of the four nodes runs a manager of its own.
      assert.ok((check.out.match(/zelkor-modules manager/g) || []).length >= 4, check.out);
      failed = false;
    } finally {
      await devnet.down();
      if (!failed) fs.rmSync(devnet.dataDir, { recursive: true, force: true });
    }
  });
