@ECHO OFF
REM nixbill-upload.bat ARCHIVE: removes the BBS ads from an uploaded archive, for
REM an upload processor that passes an upload only on exit code 0.
REM
REM One call of nixbill -A does the work, in the folder of this file, where the
REM relative paths of nixbill.cfg name the databases, ads\ and the log.
REM NIXBILL_CFG names another configuration.
REM
REM Exit codes: 0 the archive had no ad, or its ads are removed; 2 no archive
REM given; any other is nixbill's own (readme.txt), and the upload must not
REM pass.  IF ERRORLEVEL n holds for n and every higher code, so the higher
REM codes are tested first.
SETLOCAL
IF "%~1"=="" GOTO USAGE
SET ARCHIVE=%~f1
IF "%NIXBILL_CFG%"=="" SET NIXBILL_CFG=%~dp0nixbill.cfg
PUSHD "%~dp0"
SET TRIES=1

:RUN
"%~dp0nixbill.exe" "-C%NIXBILL_CFG%" "-A%ARCHIVE%"
SET CODE=%ERRORLEVEL%
REM 111: another run holds the session log; up to four more runs, a second apart.
IF ERRORLEVEL 112 GOTO DONE
IF NOT ERRORLEVEL 111 GOTO DONE
IF %TRIES% GEQ 5 GOTO DONE
SET /A TRIES=TRIES+1
PING -n 2 127.0.0.1 >NUL
GOTO RUN

:DONE
POPD
EXIT /B %CODE%

:USAGE
ECHO usage: nixbill-upload ARCHIVE 1>&2
EXIT /B 2
