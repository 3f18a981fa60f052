-- wrk script for the load run: each connection alternates the site's front page with a
-- plugin page that writes a cache file, so the module makes events while under load.
local paths = { "/", "/wp-content/plugins/page-cache/render.php" }
local sent = 0

request = function()
  sent = sent + 1
  return wrk.format("GET", paths[sent % #paths + 1])
end
