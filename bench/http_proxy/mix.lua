-- Requests for the memory rounds of run.sh: pages of 20 KB to 400 KB and a small answer, mixed.
local paths = {"/files/p20.html", "/files/p70.html", "/files/p150.html", "/files/p200.html", "/files/p400.html", "/"}
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", paths[(i * 7 + math.random(0, 5)) % #paths + 1])
end
