; Per-user installer of the Windows client (no administrator rights).
;
; makensis defines (all required unless marked optional):
;   PRODUCT       product name ("Velmora")
;   VERSION       product version ("0.2.4")
;   IDENTIFIER    AppUserModelID ("az.velmora.intranet")
;   TOAST_CLSID   toast activator CLSID, without braces
;   APP_EXE       path of the built velmora.exe
;   SHORTCUT_EXE  path of the built velmora-shortcut.exe (runs at install time only;
;                 its failure fails the install)
;   ICON          path of icons/icon.ico
;   OUTFILE       path of the installer to write
;   EXTRA_FILE    (optional) one more file installed beside the executable
;
; Command line (besides NSIS's own /S and /D=):
;   /P       passive: progress only, no questions, closes by itself
;   /UPDATE  update of a running client: waits until the old executable can be
;            replaced and starts the client again when done
;   /ARGS    everything after it is passed to the client started again
;
; The client's updater starts it with "/P /UPDATE /ARGS <launch arguments>".

; A 64-bit installer for the 64-bit client (and for Wine without its 32-bit half).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "StrFunc.nsh"
${StrStr}

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
!define APP_NAME "velmora.exe"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PRODUCT}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

Var Passive
Var Update
Var LaunchArgs
Var FirstInstall

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN "$INSTDIR\${APP_NAME}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_LANGUAGE "English"

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

Function .onInit
  StrCpy $Passive 0
  StrCpy $Update 0
  StrCpy $LaunchArgs ""
  ${GetParameters} $R0
  ; The switches come before /ARGS; what follows it belongs to the client and
  ; is never read as a switch.
  ${StrStr} $R1 " $R0" " /ARGS"
  ${If} $R1 != ""
    StrLen $R2 " $R0"
    StrLen $R3 $R1
    IntOp $R2 $R2 - $R3
    StrCpy $R4 " $R0" $R2
    StrCpy $LaunchArgs $R1 "" 6
    ; Drop the blank that separates /ARGS from the arguments.
    StrCpy $R5 $LaunchArgs 1
    ${If} $R5 == " "
      StrCpy $LaunchArgs $LaunchArgs "" 1
    ${EndIf}
  ${Else}
    StrCpy $R4 " $R0"
  ${EndIf}
  ClearErrors
  ${GetOptions} $R4 "/P" $R5
  ${IfNot} ${Errors}
    StrCpy $Passive 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R4 "/UPDATE" $R5
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
FunctionEnd

; An updating client ends right after starting the installer: wait (up to
; about 15 seconds) until its executable can be replaced.
Function WaitForOldClient
  ${IfNot} ${FileExists} "$INSTDIR\${APP_NAME}"
    Return
  ${EndIf}
  StrCpy $R0 0
  ${Do}
    ClearErrors
    FileOpen $R1 "$INSTDIR\${APP_NAME}" a
    ${IfNot} ${Errors}
      FileClose $R1
      ${Break}
    ${EndIf}
    IntOp $R0 $R0 + 1
    ${If} $R0 >= 30
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd

Section "Install"
  SetShellVarContext current
  ; No uninstall entry yet: nothing of an earlier install to keep.
  StrCpy $FirstInstall 0
  ReadRegStr $R9 HKCU "${UNINSTALL_KEY}" "UninstallString"
  ${If} $R9 == ""
    StrCpy $FirstInstall 1
  ${EndIf}
  SetOutPath "$INSTDIR"
  ${If} $Update == 1
    Call WaitForOldClient
  ${EndIf}
  SetOverwrite on
  File "/oname=${APP_NAME}" "${APP_EXE}"
!ifdef EXTRA_FILE
  File "${EXTRA_FILE}"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The Start-menu shortcut carries the AppUserModelID and the toast
  ; activator, without which Windows shows no toasts of the client.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\velmora-shortcut.exe" "${SHORTCUT_EXE}"
  CreateDirectory "$SMPROGRAMS"
  ; A plain shortcut would install a client whose toasts never show: a
  ; failure of the helper fails the install. A first install takes back what
  ; it put in place; an update keeps the installed version's files, entry and
  ; shortcut.
  ClearErrors
  ExecWait '"$PLUGINSDIR\velmora-shortcut.exe" "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${APP_NAME}" "${IDENTIFIER}" "{${TOAST_CLSID}}"' $R0
  ${If} ${Errors}
  ${OrIf} $R0 != 0
    DetailPrint "velmora-shortcut.exe failed ($R0): the Start-menu shortcut has no AppUserModelID and toast activator"
    ${If} $FirstInstall == 1
      Delete "$SMPROGRAMS\${PRODUCT}.lnk"
      Delete "$INSTDIR\${APP_NAME}"
!ifdef EXTRA_FILE_NAME
      Delete "$INSTDIR\${EXTRA_FILE_NAME}"
!endif
      Delete "$INSTDIR\uninstall.exe"
      ; The helper ran in the folder: it may take a moment until the
      ; system lets go of it.
      SetOutPath "$TEMP"
      StrCpy $R1 0
      ${Do}
        ClearErrors
        RMDir "$INSTDIR"
        ${IfNot} ${Errors}
          ${Break}
        ${EndIf}
        IntOp $R1 $R1 + 1
        ${If} $R1 >= 20
          ${Break}
        ${EndIf}
        Sleep 250
      ${Loop}
    ${EndIf}
    MessageBox MB_ICONSTOP|MB_OK "The Start-menu shortcut of ${PRODUCT} could not be written ($R0). The installation was stopped." /SD IDOK
    Abort "velmora-shortcut.exe failed ($R0)"
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_NAME},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  ; The kind of installer, for the updater's platform key.
  WriteRegStr HKCU "Software\${IDENTIFIER}\Installer" "Kind" "nsis"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $R1 $R2 $R3
  IntFmt $R1 "0x%08X" $R1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$R1"

  ; An update starts the client again with the arguments it handed over.
  ${If} $Update == 1
    Exec '"$INSTDIR\${APP_NAME}" $LaunchArgs'
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  ; A running client is asked to quit through its hand-over window: it ends
  ; through its normal quit (window state saved), without the question a busy
  ; page asks, as the user has confirmed the uninstall. The program waits (at
  ; most 10 seconds) for it to end and never starts a client itself.
  ${If} ${FileExists} "$INSTDIR\${APP_NAME}"
    ExecWait '"$INSTDIR\${APP_NAME}" --quit'
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\${APP_NAME}"
!ifdef EXTRA_FILE_NAME
  Delete "$INSTDIR\${EXTRA_FILE_NAME}"
!endif
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\${IDENTIFIER}\Installer"
  DeleteRegKey /ifempty HKCU "Software\${IDENTIFIER}"
  ; What the client registered for itself: the toast activator class and its
  ; start with Windows.
  DeleteRegKey HKCU "Software\Classes\CLSID\{${TOAST_CLSID}}"
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "${PRODUCT}"
SectionEnd
