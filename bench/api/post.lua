-- POSTs the JSON-RPC body in $BODY; counts answers that are rate-limit refusals (-32005).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("BODY")

local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) refused = 0; answered = 0 end
function response(status, headers, body)
  answered = answered + 1
  if body:find("-32005", 1, true) then refused = refused + 1 end
end
function done(summary, latency, requests)
  local r, a = 0, 0
  for _, t in ipairs(threads) do r = r + t:get("refused"); a = a + t:get("answered") end
  io.write(string.format("answers %d refused %d\n", a, r))
end
