# Placeholder: defines add_driver_image() and the default host image `psdriver`.
function(add_driver_image target)
endfunction()
