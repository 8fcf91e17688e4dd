-- Load script: wrk report.lua URL -- METHOD BODY_BYTES EXPECTED_BODY_BYTES
-- Counts answers that are not 2xx and 2xx answers whose body is not the expected size (a
-- fan-out answer of three well-formed lines has a fixed size), and prints one result line.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  non2xx = 0
  badBody = 0
  wrk.method = args[1] or "GET"
  local size = tonumber(args[2] or "0")
  expected = tonumber(args[3] or "-1")
  if size > 0 then
    wrk.body = string.rep("x", size)
    wrk.headers["Content-Type"] = "application/octet-stream"
  end
end

function response(status, headers, body)
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
  elseif expected >= 0 and #body ~= expected then
    badBody = badBody + 1
  end
end

function done(summary, latency, requests)
  local n, b = 0, 0
  for _, t in ipairs(threads) do
    n = n + t:get("non2xx")
    b = b + t:get("badBody")
  end
  local e = summary.errors
  io.write(string.format(
    'BENCH-RESULT {"requests":%d,"duration_us":%d,"connect":%d,"read":%d,"write":%d,' ..
    '"timeout":%d,"status":%d,"non2xx":%d,"bad_body":%d,"p50_us":%d,"p90_us":%d,' ..
    '"p99_us":%d,"p999_us":%d,"max_us":%d,"mean_us":%.1f}\n',
    summary.requests, summary.duration, e.connect, e.read, e.write, e.timeout, e.status, n, b,
    latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency:percentile(99.9), latency.max, latency.mean))
end
