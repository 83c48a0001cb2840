-- wrk script for bench/load.sh: every connection cycles through a mix of
-- requests. The paths, token and bodies come from the environment that
-- load.sh sets (LOAD_TOKEN, LOAD_PG, LOAD_MY, LOAD_REDIS, LOAD_REDIS_KEY,
-- LOAD_ASSET).
local token = os.getenv("LOAD_TOKEN")
local auth = { ["Authorization"] = "Bearer " .. token, ["Content-Type"] = "application/json" }

local function query(id, sql)
  return wrk.format("POST", "/api/v1/connections/" .. id .. "/query", auth,
                    '{"sql":"' .. sql .. '","max_rows":100}')
end

local mix = {
  wrk.format("GET", "/api/v1/health"),
  query(os.getenv("LOAD_PG"), "SELECT n, 'name ' || n AS name, n * 1.5 AS amount FROM generate_series(1, 100) AS s(n)"),
  query(os.getenv("LOAD_MY"), "SELECT seq AS n, CONCAT('name ', seq) AS name, seq * 1.5 AS amount FROM seq_1_to_100"),
  wrk.format("POST", "/api/v1/connections/" .. os.getenv("LOAD_REDIS") .. "/redis/command", auth,
             '{"args":["LRANGE","' .. os.getenv("LOAD_REDIS_KEY") .. '","0","99"]}'),
  wrk.format("GET", os.getenv("LOAD_ASSET")),
}

local next_index = 0

function init(args)
  -- Each thread starts at a different place in the mix.
  next_index = math.random(#mix) - 1
end

function request()
  next_index = next_index % #mix + 1
  return mix[next_index]
end
