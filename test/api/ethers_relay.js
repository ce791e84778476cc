'use strict';
// Real clients against the node's JSON-RPC relay: ethers' JsonRpcProvider over HTTP (single
// calls and a batch of 20), ethers' WebSocketProvider (new heads through eth_subscribe), curl
// posting a raw batch, and Foundry's cast (a strict reader of error answers) on a reverting
// call. Every relayed answer is compared with the same call made to the chain directly.
//
//   node test/api/ethers_relay.js <node http url> <node ws url> <chain url> <contract address>
//
// Exits 0 when everything matched; prints one line per check.
const { execFileSync, spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ethers } = require('../peers/node_modules/ethers');

const CAST = path.join(__dirname, '..', 'peers', 'node_modules', '.bin', 'cast');

const [nodeUrl, nodeWsUrl, chainUrl, addressManager] = process.argv.slice(2);

function check(name, fn) {
  return Promise.resolve().then(fn).then(
    () => console.log(`ok ${name}`),
    (err) => {
      console.log(`FAIL ${name}: ${err && err.stack ? err.stack : err}`);
      process.exitCode = 1;
    });
}

async function main() {
  const network = ethers.Network.from(31337);
  const viaNode = new ethers.JsonRpcProvider(nodeUrl, network, { staticNetwork: network, batchMaxCount: 20 });
  const direct = new ethers.JsonRpcProvider(chainUrl, network, { staticNetwork: network });
  const accounts = await direct.send('eth_accounts', []);
  const pinned = await direct.getBlockNumber();

  await check('eth_blockNumber', async () => {
    // Blocks come every second: take the node's figure between two of the chain's (raw
    // calls: the provider's own block number is cached).
    const before = Number(await direct.send('eth_blockNumber', []));
    const got = Number(await viaNode.send('eth_blockNumber', []));
    const after = Number(await direct.send('eth_blockNumber', []));
    assert.ok(got >= before && got <= after, `${before} <= ${got} <= ${after}`);
  });
  await check('eth_getBalance', async () => {
    assert.equal(await viaNode.getBalance(accounts[0], pinned), await direct.getBalance(accounts[0], pinned));
  });
  await check('eth_call identity precompile', async () => {
    const tx = { to: '0x0000000000000000000000000000000000000004', data: '0xdeadbeef00112233' };
    const got = await viaNode.call(tx);
    assert.equal(got, '0xdeadbeef00112233');
    assert.equal(got, await direct.call(tx));
  });
  await check('eth_call stand-in contract view', async () => {
    const abi = ['function getAddress(string) view returns (address)'];
    // (getFunction: a contract object's own getAddress() names the contract.)
    const view = (p) => new ethers.Contract(addressManager, abi, p).getFunction('getAddress')('ConsensusMain');
    const want = await view(direct);
    const got = await view(viaNode);
    assert.equal(got, want);
    assert.notEqual(got, ethers.ZeroAddress);
  });
  await check('Promise.all of 20 calls', async () => {
    // Twenty different calls (the provider would merge equal ones): balance and nonce of ten accounts.
    const who = Array.from({ length: 20 }, (_, i) => accounts[Math.floor(i / 2) % accounts.length]);
    const ask = (p) => who.map((a, i) => (i % 2 ? p.getBalance(a, pinned) : p.getTransactionCount(a, pinned)));
    const got = await Promise.all(ask(viaNode));
    const want = await Promise.all(ask(direct));
    assert.deepEqual(got, want);
  });
  await check('curl raw batch', async () => {
    const body = JSON.stringify([
      { jsonrpc: '2.0', method: 'eth_chainId', id: 7 },
      { jsonrpc: '2.0', method: 'eth_getBalance', params: [accounts[1], ethers.toQuantity(pinned)], id: 8 },
    ]);
    const out = execFileSync('curl', ['-sS', '-H', 'Content-Type: application/json', '--data-binary', body, nodeUrl]).toString();
    const replies = JSON.parse(out);
    assert.equal(replies.length, 2);
    const byId = Object.fromEntries(replies.map((r) => [r.id, r.result]));
    assert.equal(byId[7], '0x7a69');
    assert.equal(BigInt(byId[8]), await direct.getBalance(accounts[1], pinned));
  });
  await check('cast call and cast estimate of a reverting call', async () => {
    if (!fs.existsSync(CAST)) {
      console.log('skip cast: not installed (npm ci in test/peers)');
      return;
    }
    // setAddress is the deployer's only: from another account it reverts with the custom error
    // OwnableUnauthorizedAccount(sender), selector 0x118cdaa7.
    const cast = (sub, url) => {
      const r = spawnSync(CAST, [sub, '--rpc-url', url, '--from', accounts[1], addressManager,
        'setAddress(string,address)', 'X', '0x0000000000000000000000000000000000000001'], { encoding: 'utf8', timeout: 60000 });
      return { status: r.status, out: `${r.stdout}${r.stderr}`.trim() };
    };
    for (const sub of ['call', 'estimate']) {
      const direct = cast(sub, chainUrl);
      assert.notEqual(direct.status, 0, `cast ${sub} on the chain: ${direct.out}`);
      assert.match(direct.out, /execution reverted: custom error 0x118cdaa7/, `cast ${sub} on the chain`);
      assert.deepEqual(cast(sub, nodeUrl), direct, `cast ${sub} through the node`);
    }
  });
  await check('WebSocketProvider newHeads', async () => {
    const ws = new ethers.WebSocketProvider(nodeWsUrl, network, { staticNetwork: network });
    const heads = [];
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`only ${heads.length} heads`)), 20000);
      ws.on('block', (n) => {
        heads.push(n);
        if (heads.length >= 3) {
          clearTimeout(timer);
          resolve();
        }
      });
    });
    for (let i = 1; i < heads.length; i++) assert.equal(heads[i], heads[i - 1] + 1, `consecutive: ${heads}`);
    await ws.destroy();
  });
  viaNode.destroy();
  direct.destroy();
}

main().catch((err) => {
  console.log(`FAIL ${err.stack || err}`);
  process.exitCode = 1;
});
