-- Request builder and result line for wrk, driven by environment variables:
--   BENCH_TARGET  request target: an absolute URL (through the proxy) or a path (straight)
--   BENCH_HOST    value of the Host field (default: the URL's host)
--   BENCH_AUTH    value of Proxy-Authorization, when set
--   BENCH_CLOSE   "1": send "Connection: close" so every request opens a new connection
local target = os.getenv("BENCH_TARGET") or "/"
local host = os.getenv("BENCH_HOST")
local auth = os.getenv("BENCH_AUTH")
local close = os.getenv("BENCH_CLOSE") == "1"
local req

init = function(args)
  local h = {}
  if host and host ~= "" then h["Host"] = host end
  if auth and auth ~= "" then h["Proxy-Authorization"] = auth end
  if close then h["Connection"] = "close" end
  req = wrk.format("GET", target, h)
end

request = function()
  return req
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d errors=%d non2xx=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, summary.bytes,
    e.connect + e.read + e.write + e.timeout, e.status,
    latency:percentile(50.0), latency:percentile(99.0)))
end
