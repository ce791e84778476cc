#pragma once

// The outcome of one Zelkor execution: the store's trace::VMResult, with the operations the
// rest of the node uses on it, its result codes and the time-out result.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/node/infrastructure/consensus/bindings/consensusdata/consensusdata.hpp"
#include "internal/node/infrastructure/db/trace/vm_result.hpp"
#include "internal/platform/rt/error.hpp"
#include "internal/shared/errors.hpp"

namespace tw::zelkor {

using VMResult = trace::VMResult;

// Result codes of an execution; a time-out is a VM error whose data is "timeout".
using ResultCode = uint8_t;
inline constexpr ResultCode kResultSuccess = 0;
inline constexpr ResultCode kResultUserError = 1;
inline constexpr ResultCode kResultVMError = 2;
inline constexpr ResultCode kResultInternalError = 3;

// The framework's marker, so callers recognise it whichever layer reported it.
inline const rt::Sentinel& ErrUnreachable = shared::ErrUnreachable;

// Kind 2 and ReturnData the encoding of {"data": "timeout"}; the other fields stay.
void SetToTimeout(VMResult& r);
// An otherwise empty result, set to the time-out as SetToTimeout does.
VMResult TimeoutResult();
bool IsSuccessful(const VMResult& r);
// The contract's result ("data" of the return map), re-encoded on its own.
rt::Result<std::vector<uint8_t>> GetReturnContractResult(const VMResult& r);
// The error text of a user error or VM error.
rt::Result<std::string> GetReturnDataMessage(const VMResult& r);

// The messages as the one tuple[] argument of an ABI argument list.
rt::Result<std::vector<uint8_t>> EncodeMessagesArray(const std::vector<consensusdata::IMessagesSubmittedMessage>& messages);
consensusdata::IMessagesSubmittedMessage ToContractMessage(const trace::SubmittedMessage& m);
trace::SubmittedMessage FromContractMessage(const consensusdata::IMessagesSubmittedMessage& m);

}  // namespace tw::zelkor
