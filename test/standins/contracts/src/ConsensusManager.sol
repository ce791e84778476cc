// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

import "./StandinBase.sol";

// Keeps one random seed per recipient contract; consensus main replaces it on each activation.
contract ConsensusManager is StandinOwnable {
    error NotTarnConsensus();

    mapping(address => bytes32) private seeds;

    // The ABI leaves the recipient unnamed.
    function recipientRandomSeed(address) external view faultable returns (bytes32) {
        return _seed(abi.decode(msg.data[4:], (address)));
    }

    function setRandomSeedForRecipient(address _recipient, bytes32 _randomSeed, bytes32 _txId) external {
        if (msg.sender != address(_main())) revert NotTarnConsensus();
        _txId;
        seeds[_recipient] = _randomSeed;
    }

    // A recipient that has never been activated starts from a seed derived from its address.
    function _seed(address recipient) private view returns (bytes32) {
        bytes32 s = seeds[recipient];
        return s == bytes32(0) ? keccak256(abi.encodePacked("standin-seed", recipient)) : s;
    }

    function standinSetRandomSeed(address recipient, bytes32 seed) external onlyDeployer {
        seeds[recipient] = seed;
    }
}
