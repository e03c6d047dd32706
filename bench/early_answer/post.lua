-- Every request: a POST of BODY_BYTES (default 1 MiB), with the Host header HOST when set.
wrk.method = "POST"
wrk.body = string.rep("u", tonumber(os.getenv("BODY_BYTES") or "1048576"))
wrk.headers["Content-Type"] = "application/octet-stream"
local host = os.getenv("HOST")
if host and host ~= "" then wrk.headers["Host"] = host end
