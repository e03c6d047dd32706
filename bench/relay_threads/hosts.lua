-- wrk script: each wrk thread sends all its requests to one tunnel, by the Host line the relay
-- routes on. Arguments (after --): <relay port> <first tunnel number> <tunnels>; thread k (from 0)
-- uses "t<first + k mod tunnels>.localhost:<port>".
-- With WRK_PACE_MS set in the environment, each connection waits that long between an answer and
-- its next request: a modest, steady load. (wrk decides whether there is a delay function when it
-- loads the script, before any argument is seen, hence the environment.)
local threads = 0

function setup(thread)
  thread:set("index", threads)
  threads = threads + 1
end

function init(args)
  local port, first, count = args[1], tonumber(args[2]), tonumber(args[3])
  wrk.headers["Host"] = string.format("t%d.localhost:%s", first + index % count, port)
end

local pace = tonumber(os.getenv("WRK_PACE_MS") or "")
if pace and pace > 0 then
  function delay()
    return pace
  end
end
