# Writes the manual page OUT for the agent AGENT from its own usage texts
# (-help of the program and of "install"), so the page lists the options the
# program really has. cmake -DAGENT=… -DOUT=… -DVERSION=… -DPORTAL=… -P manpage.cmake
foreach(v AGENT OUT VERSION PORTAL)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "manpage.cmake: ${v} is not set")
  endif()
endforeach()

# usage runs the agent with the arguments and keeps its usage lines (the
# dated log line and the "Fehler:" line after them are not part of it).
# The agent runs with a scratch home, so that building the page touches no
# folder of the person who builds.
get_filename_component(scratch "${OUT}" DIRECTORY)
set(scratch "${scratch}/manpage-home")
file(MAKE_DIRECTORY "${scratch}")
function(usage out)
  execute_process(COMMAND env -i HOME=${scratch} TMPDIR=${scratch} PATH=/usr/bin:/bin ${AGENT} ${ARGN}
                  OUTPUT_VARIABLE o ERROR_VARIABLE e RESULT_VARIABLE rc)
  string(REPLACE "\n" ";" lines "${o}${e}")
  set(kept "")
  foreach(l IN LISTS lines)
    if(l MATCHES "^[0-9][0-9][0-9][0-9]/" OR l MATCHES "^Fehler:")
      break()
    endif()
    if(l MATCHES "^Aufruf von")
      continue()
    endif()
    string(REPLACE "\t" "        " l "${l}")
    string(STRIP "${l}" l)
    # roff: a backslash is \e, a minus sign \-, a line may not start with a dot.
    string(REPLACE "\\" "\\e" l "${l}")
    string(REPLACE "-" "\\-" l "${l}")
    if(l MATCHES "^[.']")
      set(l "\\&${l}")
    endif()
    if(l MATCHES "^\\\\-")
      string(APPEND kept ".TP\n.B ${l}\n")
    elseif(NOT l STREQUAL "")
      string(APPEND kept "${l}\n")
    endif()
  endforeach()
  if(kept STREQUAL "")
    message(FATAL_ERROR "manpage.cmake: no usage text from ${AGENT} ${ARGN}")
  endif()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

usage(main_opts -help)
usage(install_opts install -help)
file(REMOVE_RECURSE "${scratch}")
string(REPLACE "-" "\\-" portal "${PORTAL}")

file(WRITE ${OUT} ".\\\" Made from the program's usage texts by packaging/manpage.cmake.
.TH QUILLOWMAR\\-AGENT 1 \"\" \"quillowmar\\-agent ${VERSION}\" \"Benutzerbefehle\"
.SH NAME
quillowmar\\-agent \\- Agent für Fernwartung und Fernverwaltung
.SH ÜBERSICHT
.B quillowmar\\-agent
[\\fB\\-mode\\fR \\fIModus\\fR] [\\fB\\-server\\fR \\fIURL\\fR]
.br
.B quillowmar\\-agent
.I Befehl
[\\fIOptionen\\fR]
.SH BESCHREIBUNG
Der Agent hält eine Verbindung zum Server des Fernwartungsdienstes und lässt
Techniker diesen Computer sehen und steuern.
Im Modus
.B quicksupport
(so startet ihn der Eintrag im Anwendungsmenü) zeigt er eine Zugriffsnummer,
die Sie Ihrem Techniker nennen, und fragt vor jeder Sitzung um Erlaubnis.
Als Host (Modus
.BR host ,
eingerichtet mit
.BR install )
läuft er als Hintergrunddienst des Benutzers und lässt Techniker mit dem
Host\\-Kennwort ein.
Ohne Terminal, auf einer X\\-Anzeige, stellt er seine Fragen in Dialogen
(zenity), sonst im Terminal.
.SH OPTIONEN
${main_opts}.SH BEFEHLE
.TP
.B install
Registriert das Gerät (falls noch nicht geschehen) und richtet den Host als
systemd\\-Benutzerdienst ein.
Optionen:
.RS
${install_opts}.RE
.TP
.B uninstall
Meldet das Gerät ab und entfernt den Dienst und die Dateien.
.TP
.B set\\-host\\-password
Setzt das Host\\-Kennwort.
.TP
.B configure\\-host\\-access
Direktzugriff und Mandanten einstellen.
.TP
.B open\\-website
Öffnet die Seite des Dienstes im Browser.
.SH UMGEBUNG
.TP
.B QM_UI
.B terminal
oder
.B zenity
erzwingt die Oberfläche; sonst Dialoge, wenn kein Terminal da ist.
.TP
.B TMPDIR
Ordner für das Protokoll der Fernwartung (sonst /tmp).
.TP
.BR XDG_CONFIG_HOME ,\\ XDG_STATE_HOME ,\\ XDG_CACHE_HOME
Orte der Einstellungen, der Protokolle und der Zwischenablage.
.SH DATEIEN
.TP
.I ~/.config/quillowmar/agent.json
Registrierung des Geräts (Server, Gerätekennung, Geheimnis).
.TP
.I ~/.config/quillowmar/host\\-password.hash
Das Host\\-Kennwort als Argon2id\\-Hash.
.TP
.I ~/.local/state/quillowmar/helper.log
Protokoll des Hosts;
.I host.log
daneben die Ausgabe des Dienstes.
.TP
.I ~/.config/systemd/user/de.quillowmar.host.service
Der Benutzerdienst des Hosts.
.PP
Der Ordner der Einstellungen muss dem Benutzer gehören und die Rechte 0700
haben; sonst verweigert der Agent den Start.
.SH SIEHE AUCH
${portal}
")
