# A text file of the Windows zip, with CR LF line ends for Notepad and the DOS tools:
#
#   cmake -DIN=source -DOUT=target [-DBOARD_HEADER=header] -P windows_text.cmake
#
# With BOARD_HEADER, IN is the Debian package's board configuration and OUT the Windows
# zip's: the package's opening comment (up to its first empty line) gives way to the
# header, and the board's absolute Linux paths to paths relative to the zip's folder,
# where nixbill-upload.bat runs nixbill. So the zip's configuration follows every key
# that the package's gains; tests/hook/test_windows_package.sh checks that no Linux
# path or word is left.

file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
if(DEFINED BOARD_HEADER)
    file(READ "${BOARD_HEADER}" header)
    string(FIND "${text}" "\n\n" opening_end)
    if(opening_end LESS 0)
        message(FATAL_ERROR "${IN} has no empty line after its opening comment")
    endif()
    math(EXPR body_start "${opening_end} + 1")
    string(SUBSTRING "${text}" ${body_start} -1 body)
    # Longest first: the storage directory before the folder that holds it.
    string(REPLACE "/var/lib/nixbill/ads/" "ads\\" body "${body}")
    string(REPLACE "/var/lib/nixbill/" "" body "${body}")
    string(REPLACE "/var/log/nixbill/" "" body "${body}")
    string(REPLACE "/etc/nixbill/nixbill.cfg" "nixbill.cfg" body "${body}")
    string(REPLACE ", rotated by /etc/logrotate.d/nixbill" "" body "${body}")
    string(REPLACE "so it ends in a slash" "so it ends in a backslash" body "${body}")
    string(REPLACE "The package creates it" "The zip holds it" body "${body}")
    string(REPLACE "The package\n; creates it" "The zip\n; holds it" body "${body}")
    string(REPLACE "The package" "The zip" body "${body}")
    # The README and docs/ are the Linux package's; the zip's manual is nixbill.txt.
    string(REPLACE "(\"Report\" in /usr/share/doc/nixbill/docs/report.md.gz)"
        "(REPORT_FILE in nixbill.txt)" body "${body}")
    string(REPLACE "see \"Tuning the keyword sets\" in\n; /usr/share/doc/nixbill/README.md.gz:"
        "see KEYWORDS_AT_LEAST in\n; nixbill.txt:" body "${body}")
    string(REPLACE "(\"Report\" in /usr/share/doc/nixbill/docs/report.md.gz)"
        "(REPORT_FILE in nixbill.txt)" body "${body}")
    set(text "${header}${body}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
