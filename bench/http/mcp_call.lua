-- wrk script: POSTs one MCP tools/call per request over keep-alive connections. With the
-- environment variable TOKENS (comma-separated) each request takes the next bearer token.
local body = os.getenv("MCP_BODY") or
  '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_facts",' ..
  '"arguments":{"query":"service latency","limit":5}}}'
local tokens = {}
for t in string.gmatch(os.getenv("TOKENS") or "", "[^,]+") do tokens[#tokens + 1] = t end
local n = 0

wrk.method = "POST"
wrk.body = body
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"

request = function()
  if #tokens > 0 then
    n = n + 1
    wrk.headers["Authorization"] = "Bearer " .. tokens[(n % #tokens) + 1]
  end
  return wrk.format(nil, "/mcp")
end

local failures = 0
response = function(status, headers, body)
  if status ~= 200 then failures = failures + 1 end
end

done = function(summary, latency, requests)
  io.write(string.format("non-200: %d\n", summary.errors.status))
end
