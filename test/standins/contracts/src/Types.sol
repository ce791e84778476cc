// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

// Records shared by the stand-in consensus contracts. The struct and enum
// layouts follow the consensus contracts' ABIs; the enums travel as uint8.

interface IMessages {
    struct SubmittedMessage {
        uint8 messageType;
        address recipient;
        uint256 value;
        bytes data;
        bool onAcceptance;
        uint256 saltNonce;
    }
}

interface ITransactions {
    struct ReadStateBlockRange {
        uint256 activationBlock;
        uint256 processingBlock;
        uint256 proposalBlock;
    }

    struct RoundData {
        uint256 round;
        uint256 leaderIndex;
        uint256 votesCommitted;
        uint256 votesRevealed;
        uint256 appealBond;
        uint256 rotationsLeft;
        uint8 result;
        address[] roundValidators;
        uint8[] validatorVotes;
        bytes32[] validatorVotesHash;
        bytes32[] validatorResultHash;
    }

    struct Transaction {
        uint8 result;
        uint8 txExecutionResult;
        uint8 previousStatus;
        uint8 status;
        address txOrigin;
        address sender;
        address recipient;
        address activator;
        uint256 txSlot;
        uint256 initialRotations;
        uint256 numOfInitialValidators;
        uint256 epoch;
        bytes32 id;
        bytes32 randomSeed;
        bytes32 txExecutionHash;
        bytes32 resultHash;
        bytes txCalldata;
        bytes eqBlocksOutputs;
        ReadStateBlockRange[] readStateBlockRanges;
        uint256 validUntil;
        uint256 value;
        uint256 lockedStorageUnitPrice;
        uint256 storageFeeUsed;
    }
}

interface IConsensusMain {
    struct LeaderRevealVoteParams {
        bytes32 txId;
        uint256 saltAsAValidator;
        bytes32 txExecutionHash;
        bytes32 messagesAndOtherFieldsHash;
        bytes32 otherExecutionFieldsHash;
        uint8 resultValue;
        IMessages.SubmittedMessage[] messages;
    }
}

interface IIdleness {
    struct Timeouts {
        uint256 activate;
        uint256 propose;
        uint256 commit;
        uint256 reveal;
        uint256 accept;
        uint256 leaderReveal;
    }

    struct Timestamps {
        uint256 created;
        uint256 pending;
        uint256 activated;
        uint256 proposed;
        uint256 committed;
        uint256 lastVote;
        uint256 appealSubmitted;
        uint256 leaderRevealed;
    }
}

interface ITarnwellStaking {
    struct BannedValidators {
        address validator;
        uint256 untilEpochBanned;
        bool permanentlyBanned;
    }

    struct ValidatorView {
        address left;
        address right;
        address parent;
        uint256 eBanned;
        uint256 ePrimed;
        uint256 vStake;
        uint256 vShares;
        uint256 dStake;
        uint256 dShares;
        uint256 vDeposit;
        uint256 vWithdrawal;
        bool live;
    }
}

// What the stand-ins keep beside the canonical transaction record.
struct StandinTxExtra {
    address lastLeader;
    uint256 windowStart; // start of the appeal window (0 while none is open)
    bytes32 leaderResultHash; // messages-and-other-fields hash the leader revealed
    bool everAccepted;
    uint256 proposingSlot; // leader rotations so far
    uint8 appealedStatus; // status when the running appeal was submitted
    uint256 activatingSlot; // activation slot of the named activator
}

// Per-recipient ordering of transactions: issue order, pending head, finalization head.
struct StandinRecipientQueue {
    bytes32[] txIds;
    uint256 pendingHead;
    uint256 finalizedHead;
}

library TxStatus {
    uint8 internal constant Uninitialized = 0;
    uint8 internal constant Pending = 1;
    uint8 internal constant Proposing = 2;
    uint8 internal constant Committing = 3;
    uint8 internal constant Revealing = 4;
    uint8 internal constant Accepted = 5;
    uint8 internal constant Undetermined = 6;
    uint8 internal constant Finalized = 7;
    uint8 internal constant Canceled = 8;
    uint8 internal constant AppealRevealing = 9;
    uint8 internal constant AppealCommitting = 10;
    uint8 internal constant ReadyToFinalize = 11;
    uint8 internal constant ValidatorsTimeout = 12;
    uint8 internal constant LeaderTimeout = 13;
    uint8 internal constant LeaderRevealing = 14;

    // Statuses from which a transaction can be finalized once its appeal window is over.
    function finalizable(uint8 s) internal pure returns (bool) {
        return s == Accepted || s == Undetermined || s == LeaderTimeout || s == ValidatorsTimeout;
    }
}

library TxResult {
    uint8 internal constant Idle = 0;
    uint8 internal constant MajorityAgree = 1;
    uint8 internal constant MajorityDisagree = 2;
    uint8 internal constant MajorityTimeout = 3;
    uint8 internal constant DeterministicViolation = 4;
    uint8 internal constant NoMajority = 5;
}

// The stand-ins' own codes of the timestamp kinds and queue kinds; the ABIs leave them open.
library TimestampType {
    uint8 internal constant Created = 0;
    uint8 internal constant Pending = 1;
    uint8 internal constant Activated = 2;
    uint8 internal constant Proposed = 3;
    uint8 internal constant Committed = 4;
    uint8 internal constant LastVote = 5;
    uint8 internal constant AppealSubmitted = 6;
    uint8 internal constant LeaderRevealed = 7;
}

library QueueType {
    uint8 internal constant None = 0;
    uint8 internal constant Pending = 1;
    uint8 internal constant Accepted = 2;
    uint8 internal constant Undetermined = 3;
    uint8 internal constant Finalized = 4;
}

library PersonalSign {
    // Signer of a personal-message signature (r ‖ s ‖ v, v 27 or 28) over 32 bytes;
    // the zero address when the signature is malformed.
    function recover(bytes32 message, bytes memory sig) internal pure returns (address) {
        if (sig.length != 65) return address(0);
        bytes32 r;
        bytes32 s;
        uint8 v;
        assembly {
            r := mload(add(sig, 32))
            s := mload(add(sig, 64))
            v := byte(0, mload(add(sig, 96)))
        }
        if (v < 27) v += 27;
        bytes32 digest = keccak256(abi.encodePacked("\x19Ethereum Signed Message:\n32", message));
        return ecrecover(digest, v, r, s);
    }
}

// Narrow views of the stand-ins as they call each other.
interface IAddressManagerView {
    function getAddress(string calldata key) external view returns (address);
}

interface IIdlenessStandin {
    function getTimeouts() external view returns (IIdleness.Timeouts memory);
    function getTimestamps(bytes32 _txId) external view returns (IIdleness.Timestamps memory);
    function setTimestamp(bytes32 _txId, uint8 _type, uint256 _timestamp) external;
    function getConsumedValidators(bytes32 _txId) external view returns (address[] memory);
    function addToConsumedValidators(bytes32 _txId, address _validator) external;
    function getNextValidators(
        bytes32 _randomSeed,
        uint256 _slots,
        uint256 _numberOfValidators,
        bool _isWeighted,
        uint256 _txCreatedTimestamp,
        address[] calldata _consumedValidators,
        uint256 _epoch
    ) external view returns (uint256 leader, address[] memory validators, address[] memory penalized);
    function standinLeaderChanged(bytes32 txId, address oldLeader, address newLeader) external;
    function standinNextValidators(bytes32 txId, uint256 slots, uint256 count, bool weighted, address[] calldata except)
        external
        view
        returns (uint256 leader, address[] memory validators);
}

interface IStakingStandin {
    function epoch() external view returns (uint256);
    function isValidator(address _validator) external view returns (bool);
    function isValidatorBanned(address _validator) external view returns (bool);
    function operatorsToValidators(address operator) external view returns (address);
    function activeValidators() external view returns (address[] memory);
    function epochFinalizeImmediate() external;
}

interface IConsensusManagerStandin {
    function recipientRandomSeed(address) external view returns (bytes32);
    function setRandomSeedForRecipient(address _recipient, bytes32 _randomSeed, bytes32 _txId) external;
}

interface ITransactionManagerStandin {
    function getNumOfUnfinishedTransactions(uint256 _epoch) external view returns (uint256);
}

interface ITribunalAppealStandin {
    function hasPendingTribunals(uint256 _epoch) external view returns (bool);
}

interface IConsensusMainStandin {
    function standinTransaction(bytes32 txId)
        external
        view
        returns (
            ITransactions.Transaction memory transaction,
            ITransactions.RoundData[] memory rounds,
            IMessages.SubmittedMessage[] memory messages,
            StandinTxExtra memory extra
        );
    function standinRecipientQueue(address recipient) external view returns (StandinRecipientQueue memory);
    function standinEpochTransactions(uint256 epoch) external view returns (bytes32[] memory);
    function standinStatus(bytes32 txId) external view returns (uint8 status, uint256 windowStart);
}
