// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

import "./StandinBase.sol";

interface IConsensusMainSteps {
    function activateTransaction(bytes32 _txId, address _operator, bytes calldata _vrfProof) external;
    function proposeReceipt(
        bytes32 _txId,
        bytes32 _txExecutionHash,
        uint256 _processingBlock,
        address _operator,
        bytes calldata _eqBlocksOutputs,
        bytes calldata _vrfProof
    ) external;
    function commitVote(bytes32 _txId, bytes32 _commitHash, uint256 _validatorIndex) external;
    function leaderRevealVote(IConsensusMain.LeaderRevealVoteParams calldata leaderRevealVoteParams) external;
    function revealVote(
        bytes32 _txId,
        bytes32 _voteHash,
        uint8 _voteType,
        bytes32 _otherExecutionFieldsHash,
        uint256 _nonce,
        uint256 _validatorIndex
    ) external;
}

// One validator's wallet: its operator sends the protocol steps through it, and the
// wallet forwards them to consensus main, so that consensus main sees the wallet as the
// participant and emits the events from its own address. Any other call data from the
// operator (the idleness reports) is forwarded unchanged. Other senders are refused.
contract ValidatorWallet is StandinBase {
    error NotOperator();
    error OwnableUnauthorizedAccount(address account);

    address private walletOwner;
    address private walletOperator;
    address private consensusMain;
    address private stakingContract;

    constructor(address _owner, address _staking, address _consensus) {
        walletOwner = _owner;
        walletOperator = _owner;
        stakingContract = _staking;
        consensusMain = _consensus;
    }

    modifier onlyOperator() {
        if (msg.sender != walletOperator) revert NotOperator();
        _;
    }

    function _requireDeployer() internal view override {
        if (msg.sender != standinDeployer) revert OwnableUnauthorizedAccount(msg.sender);
    }

    function activateTransaction(bytes32 _txId, bytes calldata _vrfProof) external faultable onlyOperator {
        IConsensusMainSteps(consensusMain).activateTransaction(_txId, walletOperator, _vrfProof);
    }

    function proposeReceipt(
        bytes32 _txId,
        bytes32 _txExecutionHash,
        uint256 _processingBlock,
        bytes calldata _eqBlocksOutputs,
        bytes calldata _vrfProof
    ) external faultable onlyOperator {
        IConsensusMainSteps(consensusMain).proposeReceipt(
            _txId, _txExecutionHash, _processingBlock, walletOperator, _eqBlocksOutputs, _vrfProof
        );
    }

    function commitVote(bytes32 _txId, bytes32 _commitHash, uint256 _validatorIndex) external faultable onlyOperator {
        IConsensusMainSteps(consensusMain).commitVote(_txId, _commitHash, _validatorIndex);
    }

    function leaderRevealVote(IConsensusMain.LeaderRevealVoteParams calldata _leaderRevealVoteParams)
        external
        faultable
        onlyOperator
    {
        IConsensusMainSteps(consensusMain).leaderRevealVote(_leaderRevealVoteParams);
    }

    function revealVote(
        bytes32 _txId,
        bytes32 _voteHash,
        uint8 _voteType,
        bytes32 _otherExecutionFieldsHash,
        uint256 _nonce,
        uint256 _validatorIndex
    ) external faultable onlyOperator {
        IConsensusMainSteps(consensusMain).revealVote(
            _txId, _voteHash, _voteType, _otherExecutionFieldsHash, _nonce, _validatorIndex
        );
    }

    function operator() external view faultable returns (address) {
        return walletOperator;
    }

    function getOperator() external view faultable returns (address) {
        return walletOperator;
    }

    function owner() external view returns (address) {
        return walletOwner;
    }

    function consensus() external view returns (address) {
        return consensusMain;
    }

    function staking() external view returns (address) {
        return stakingContract;
    }

    function setOperator(address _operator) external {
        if (msg.sender != walletOwner) revert OwnableUnauthorizedAccount(msg.sender);
        walletOperator = _operator;
    }

    // Forwards any other call of the operator to consensus main and passes its answer or
    // its revert data back unchanged.
    fallback() external payable faultable onlyOperator {
        (bool ok, bytes memory ret) = consensusMain.call(msg.data);
        assembly {
            switch ok
            case 0 { revert(add(ret, 32), mload(ret)) }
            default { return(add(ret, 32), mload(ret)) }
        }
    }

    receive() external payable {}
}
