-- Each request comes "from" a random address (X-Forwarded-For through the loopback proxy) and
-- calls a random "eth_" method: every one would be a new rate-limit bucket.
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  math.randomseed(os.time() + tonumber(tostring({}):sub(8), 16))
  refused = 0; answered = 0
end
function request()
  local ip = string.format("203.%d.%d.%d", math.random(0, 255), math.random(0, 255), math.random(1, 254))
  local body = string.format('{"jsonrpc":"2.0","method":"eth_x%d","id":1}', math.random(1, 1e9))
  return wrk.format("POST", "/", { ["Content-Type"] = "application/json", ["X-Forwarded-For"] = ip }, body)
end
function response(status, headers, body)
  answered = answered + 1
  if body:find("-32005", 1, true) then refused = refused + 1 end
end
function done(summary, latency, requests)
  local r, a = 0, 0
  for _, t in ipairs(threads) do r = r + t:get("refused"); a = a + t:get("answered") end
  io.write(string.format("answers %d refused %d\n", a, r))
end
