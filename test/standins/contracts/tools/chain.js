'use strict';
// Waiting for transactions by polling their receipts. (The library's own waits subscribe
// to new blocks and can miss a block that anvil seals at once.)

async function receiptOf(provider, hash, { timeoutMs = 60000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const r = await provider.getTransactionReceipt(hash);
    if (r) return r;
    if (Date.now() > deadline) throw new Error(`no receipt for ${hash} within ${timeoutMs} ms`);
    await new Promise((res) => setTimeout(res, 20));
  }
}

// Sends (awaits the given transaction promise), waits for the receipt and fails on a
// reverted transaction.
async function mined(txPromise) {
  const tx = await txPromise;
  const receipt = await receiptOf(tx.provider, tx.hash);
  if (receipt.status !== 1) throw new Error(`transaction ${tx.hash} reverted`);
  return receipt;
}

// A provider whose gas estimates carry a margin: the stand-ins' cost depends on state
// that can change between the estimate and the inclusion (and anvil's estimate is tight).
function marginProvider(ethers) {
  return class extends ethers.JsonRpcProvider {
    async estimateGas(tx) {
      return ((await super.estimateGas(tx)) * 3n) / 2n;
    }
  };
}

module.exports = { receiptOf, mined, marginProvider };
