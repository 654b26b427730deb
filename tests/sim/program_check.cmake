# Runs lpc2kflash-sim as a new user would: each bad input first (its message
# and status), then the default run and a run that cannot find the part in
# the chip database. -DPROGRAM, -DEMULATOR (empty natively), -DWORK (scratch).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/emptydb)
file(WRITE ${WORK}/empty.bin "")
# 600 KiB: more than the LPC2148's 500 KiB of flash.
string(REPEAT "0123456789abcdef" 38400 big)
file(WRITE ${WORK}/big.bin "${big}")

function(check name status pattern)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err WORKING_DIRECTORY ${WORK})
  set(all "${out}${err}")
  if(NOT rc EQUAL status OR NOT all MATCHES "${pattern}")
    message(FATAL_ERROR "${name}: status ${rc} (want ${status}), output:\n${all}\n(want /${pattern}/)")
  endif()
  message(STATUS "${name}: ok")
  set(last_output "${all}" PARENT_SCOPE)
endfunction()

check("help" 0 "--fault SPEC.*Exit status: .*3 a --fault never fired.*Simulated parts: LPC2106" --help)
check("unknown option" 2 "unknown option --frobnicate" --frobnicate)
check("unreadable image" 2 "cannot read the image file no-such.bin" --image no-such.bin)
check("empty image" 2 "the image file empty.bin is empty" --image empty.bin)
check("image larger than the flash" 2 "has 614400 bytes, more than the 512000 bytes of flash of the LPC2148" --image big.bin)
check("unknown part" 2 "unknown part \"LPC9999\"" --part LPC9999)
check("unknown fault" 1 "unknown fault \"melt\"" --fault melt)

check("no arguments" 0
  "Part detected: IAP part ID 0x0402ff25.*Detected LPC2148 Flash Module.*Read back .* equal to the image; block CRCs equal.*Target time \\(modelled\\): [0-9.]+ s.*Module CPU time: [0-9.]+ s.*Messages exchanged: [0-9]+")
check("part not in the database" 1
  "failed while matching the part in the chip database: part ID 0x0402ff25 is not in the chip database"
  --db emptydb)
check("a fault that never fires" 3
  "Done: the LPC2148 holds the image.*fault host-error:target_ptr_bits never fired: the module never made its call"
  --fault host-error:target_ptr_bits)
check("IAP status 9 while programming" 1
  "failed while programming sector 0: Sector not prepared for erase.*left as that step left it"
  --fault iap-status:51:9)
