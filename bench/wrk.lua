-- Request builder and result line for wrk, driven by environment variables:
--   BENCH_TARGET  request target: an absolute URL (through the proxy) or a path (straight)
--   BENCH_HOST    value of the Host field (default: the URL's host)
--   BENCH_AUTH    value of Proxy-Authorization, when set
--   BENCH_CLOSE   "1": send "Connection: close" so every request opens a new connection
--   BENCH_VARY    "1": each request's path gets "/N" appended, N counting up, so no two
--                 requests of a connection share a target (the origin must answer any path)
local target = os.getenv("BENCH_TARGET") or "/"
local host = os.getenv("BENCH_HOST")
local auth = os.getenv("BENCH_AUTH")
local close = os.getenv("BENCH_CLOSE") == "1"
local vary = os.getenv("BENCH_VARY") == "1"
local req
local fields
local n = 0

init = function(args)
  local h = {}
  if host and host ~= "" then h["Host"] = host end
  if auth and auth ~= "" then h["Proxy-Authorization"] = auth end
  if close then h["Connection"] = "close" end
  fields = h
  req = wrk.format("GET", target, h)
end

request = function()
  if not vary then return req end
  n = n + 1
  return wrk.format("GET", target .. "/" .. n, fields)
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d errors=%d non2xx=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, summary.bytes,
    e.connect + e.read + e.write + e.timeout, e.status,
    latency:percentile(50.0), latency:percentile(99.0)))
end
