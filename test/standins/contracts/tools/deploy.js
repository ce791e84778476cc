'use strict';
// Deploys the stand-in consensus contracts to a chain and writes their addresses as JSON.
//
//   node tools/deploy.js --rpc http://127.0.0.1:8545 --out addresses.json \
//        [--operators 0xA,0xB] [--validators 3] [--ghosts 1] [--address-manager-at 0xADDR] \
//        [--timeouts S]
//
// The deployer is the chain's first unlocked account (anvil's), or the key in
// STANDIN_DEPLOYER_KEY. Each operator gets a validator wallet that it owns and operates;
// without --operators the next --validators unlocked accounts (default 3) are the
// operators. --ghosts adds validators whose wallets belong to fresh random addresses, so
// that no node can act for them. --address-manager-at places the address manager at a chosen
// address (a network template's, say) through anvil_setCode and anvil_setStorageAt, so a local
// chain answers where a configured network expects it. --timeouts sets every step time-out
// (activate, propose, commit, reveal, accept, leader reveal) to S seconds through
// Idleness.setTimeouts. The output's deployBlock is the block of the address manager's
// deployment: a node's consensus.genesis.
const fs = require('node:fs');
const path = require('node:path');
const { ethers } = require('../../../peers/node_modules/ethers');
const { readArtifacts } = require('./compile.js');
const { mined, marginProvider } = require('./chain.js');

// The keys the node resolves through the address manager, with the contract behind each.
const KEYS = {
  ConsensusMain: 'ConsensusMain',
  ConsensusData: 'ConsensusData',
  ConsensusManager: 'ConsensusManager',
  ITarnwellStaking: 'TarnwellStaking',
  Idleness: 'Idleness',
  TransactionManager: 'TransactionManager',
  TribunalAppeal: 'TribunalAppeal',
  Queues: 'Queues',
};
// Registered beside them for the stand-ins alone: consensus main's extension, whose members
// (standinAcceptTransaction) run in main's storage through main's fallback.
const EXTENSION_KEYS = { ConsensusMainBulk: 'ConsensusMainBulk' };


async function deployOne(factories, name, deployer, args = []) {
  const f = factories[name];
  const factory = new ethers.ContractFactory(f.abi, f.bytecode, deployer);
  const contract = await factory.deploy(...args);
  const receipt = await mined(Promise.resolve(contract.deploymentTransaction()));
  contract.deployBlock = receipt.blockNumber;
  return contract;
}

// deployer: an ethers signer. operators: addresses. ghosts: how many ghost validators.
// Returns { addresses, contracts, validators } where validators lists { wallet, operator, ghost }.
// The address manager's code moved to `at`, with its deployer (storage slot 0) set, so the
// deployer-only calls pass there.
async function placeAddressManager(deployed, at, deployer) {
  const provider = deployer.provider;
  const code = await provider.getCode(await deployed.getAddress());
  await provider.send('anvil_setCode', [at, code]);
  const owner = ethers.zeroPadValue(await deployer.getAddress(), 32);
  await provider.send('anvil_setStorageAt', [at, ethers.zeroPadValue('0x00', 32), owner]);
  return deployed.attach(at).connect(deployer);
}

async function deployStandins({ deployer, operators = [], ghosts = 0, addressManagerAt = null, timeouts = null }) {
  const artifacts = readArtifacts();
  let addressManager = await deployOne(artifacts, 'AddressManager', deployer);
  const deployBlock = addressManager.deployBlock;
  if (addressManagerAt) addressManager = await placeAddressManager(addressManager, ethers.getAddress(addressManagerAt.toLowerCase()), deployer);
  const contracts = { AddressManager: addressManager };
  const addresses = { AddressManager: await addressManager.getAddress() };
  for (const [key, name] of Object.entries({ ...KEYS, ...EXTENSION_KEYS })) {
    contracts[key] = await deployOne(artifacts, name, deployer);
    addresses[key] = await contracts[key].getAddress();
  }
  const keys = [...Object.keys(KEYS), ...Object.keys(EXTENSION_KEYS)];
  await mined(addressManager.setAddresses(keys, keys.map((k) => addresses[k])));
  for (const key of Object.keys(KEYS)) {
    await mined(contracts[key].standinSetAddressManager(addresses.AddressManager));
  }

  const validators = [];
  const owners = operators.map((op) => ({ operator: op, ghost: false }));
  for (let i = 0; i < ghosts; i++) owners.push({ operator: ethers.Wallet.createRandom().address, ghost: true });
  for (const { operator, ghost } of owners) {
    const wallet = await deployOne(artifacts, 'ValidatorWallet', deployer, [
      operator,
      addresses.ITarnwellStaking,
      addresses.ConsensusMain,
    ]);
    validators.push({ wallet: await wallet.getAddress(), operator, ghost });
  }
  if (validators.length) {
    await mined(contracts.ITarnwellStaking.adminRegisterValidators(validators.map((v) => v.wallet)));
  }
  if (timeouts !== null) {
    const s = checkedTimeout(timeouts);
    await mined(contracts.Idleness.setTimeouts(s, s, s, s, s, s));
  }
  return { addresses, contracts, validators, artifacts, deployBlock };
}

// A step time-out in whole seconds, at least 1.
function checkedTimeout(value) {
  const s = Number(value);
  if (!Number.isSafeInteger(s) || s < 1) throw new Error(`a time-out is a whole number of seconds, at least 1 (got ${value})`);
  return s;
}

function parseArgs(argv) {
  const args = { validators: 3, ghosts: 0 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--rpc') args.rpc = next();
    else if (a === '--out') args.out = next();
    else if (a === '--operators') args.operators = next().split(',').filter(Boolean);
    else if (a === '--validators') args.validators = Number(next());
    else if (a === '--ghosts') args.ghosts = Number(next());
    else if (a === '--address-manager-at') args.addressManagerAt = next();
    else if (a === '--timeouts') args.timeouts = checkedTimeout(next());
    else throw new Error(`unknown argument ${a}`);
  }
  if (!args.rpc) throw new Error('--rpc is required');
  return args;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const provider = new (marginProvider(ethers))(args.rpc, undefined, { staticNetwork: true });
  let deployer;
  let operators = args.operators;
  if (process.env.STANDIN_DEPLOYER_KEY) {
    deployer = new ethers.NonceManager(new ethers.Wallet(process.env.STANDIN_DEPLOYER_KEY, provider));
  } else {
    const accounts = await provider.send('eth_accounts', []);
    if (!accounts.length) throw new Error('the chain has no unlocked account; set STANDIN_DEPLOYER_KEY');
    deployer = new ethers.NonceManager(await provider.getSigner(accounts[0]));
    if (!operators) operators = accounts.slice(1, 1 + args.validators);
  }
  const { addresses, validators, deployBlock } = await deployStandins({
    deployer,
    operators: operators || [],
    ghosts: args.ghosts,
    addressManagerAt: args.addressManagerAt,
    timeouts: args.timeouts ?? null,
  });
  const network = await provider.getNetwork();
  const result = {
    chainId: Number(network.chainId),
    deployer: await deployer.getAddress(),
    addressManager: addresses.AddressManager,
    deployBlock,
    contracts: addresses,
    validators,
  };
  const text = JSON.stringify(result, null, 2) + '\n';
  if (args.out) fs.writeFileSync(path.resolve(args.out), text);
  else process.stdout.write(text);
}

module.exports = { deployStandins, KEYS };

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write(`deploy failed: ${e.stack || e}\n`);
    process.exit(1);
  });
}
