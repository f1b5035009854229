# Joins the language file fragments PARTS (a list) into OUT.
set(text "")
foreach(part IN LISTS PARTS)
  file(READ ${part} piece)
  string(APPEND text "${piece}")
endforeach()
file(WRITE ${OUT} "${text}")
