<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en_US">
<context>
    <name>Global</name>
    <message>
        <source>Device settings</source>
        <translation>Geräteeinstellungen</translation>
    </message>
    <message>
        <source>Driver settings</source>
        <translation>Treibereinstellungen</translation>
    </message>
</context>
<context>
    <name>ZPScannerQTModule</name>
    <message>
        <source>HW IP</source>
        <translation>HW-Bildverarbeitung</translation>
    </message>
    <message>
        <source>Error Occurred</source>
        <translation>Fehler aufgetreten</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>Keine Verbindung zum Gerät</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>Der Scanner wird von einer anderen Anwendung verwendet.</translation>
    </message>
    <message>
        <source>The counter could not be reset.</source>
        <translation>Der Zähler konnte nicht zurückgesetzt werden.</translation>
    </message>
    <message>
        <source>The document handling could not be changed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The settings could not be saved.</source>
        <translation>Die Einstellungen konnten nicht gespeichert werden.</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>Nie</translation>
    </message>
    <message>
        <source>This value cannot be adjusted</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This value cannot be set</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This value cannot be reset</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it goes into sleep mode</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Save any changes in the sleep mode field</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reset to the default sleep mode timeout</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it turns itself off</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Save any changes in the power off field</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reset to the default power off timeout</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>If the scanner's firmware version is out of date, click this button to update the scanner</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been cleaned</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been replaced</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reset the scan count to zero</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Display a notification when it is time to clean or replace the rollers</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You need administrative privileges to reset this counter</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You need administrative privileges to update scanner firmware</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>You need administrative privileges to change this setting.</source>
        <translation>Zum Ändern dieser Einstellung sind Administratorrechte erforderlich.</translation>
    </message>
    <message>
        <source>This option can only be changed when the scanner properties windows are opened from the Windows Control Panel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This option can only be changed when the scanner properties windows are opened from the Windows Control Panel.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The rollers need to be replaced</source>
        <translation>Die Rollen müssen ersetzt werden</translation>
    </message>
    <message>
        <source>The rollers need to be cleaned</source>
        <translation>Die Rollen müssen gereinigt werden</translation>
    </message>
    <message>
        <source>After you have replaced the rollers, click the reset button next to the &quot;%1&quot; counter to reset the roller scan count back to 0. This message will no longer be displayed after you click the reset button.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>After you have cleaned the rollers, click the reset button next to the &quot;%1&quot; counter to reset the roller scan count back to 0. This message will no longer be displayed after you click the reset button.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select the document type.&lt;br/&gt;&quot;Delicate&quot; will reduce the document feeder speed to protect fragile documents.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This option cannot be changed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Attention!</source>
        <translation>Achtung!</translation>
    </message>
    <message>
        <source>This will change WIA driver behaviour. Do you want to continue?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Power cycle the scanner and click OK.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ZPScannerQTModuleConfigPanel</name>
    <message>
        <source>Scanner Config Panel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Properties</source>
        <translation>Eigenschaften</translation>
    </message>
    <message>
        <source>Firmware version:</source>
        <translation>Firmwareversion:</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Seriennummer:</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>LLD-Version:</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>Treiberversion:</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>Energieeinstellungen</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>&amp;Ruhemodus:</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>&amp;Ausschalten:</translation>
    </message>
    <message>
        <source>&amp;USB off:</source>
        <translation>&amp;USB aus:</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> Minute(n)</translation>
    </message>
    <message>
        <source>Feed roller count:</source>
        <translation>Einzugsrolle:</translation>
    </message>
    <message>
        <source>Separation roller count:</source>
        <translation>Trennrolle:</translation>
    </message>
    <message>
        <source>Count since last cleaned:</source>
        <translation>Seit der letzten Reinigung:</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>Gescannte Seiten insgesamt:</translation>
    </message>
    <message>
        <source>From ADF (simplex):</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>From ADF (duplex):</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Multifeed:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Jam:</source>
        <translation>Papierstau:</translation>
    </message>
    <message>
        <source>&amp;Show maintenance reminders</source>
        <translation>&amp;Wartungserinnerungen anzeigen</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisieren</translation>
    </message>
</context>
<context>
    <name>ZPScannerQTModuleDocPanel</name>
    <message>
        <source>Scanner Doc Panel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&amp;Document handling:</source>
        <translation>&amp;Dokumentbehandlung:</translation>
    </message>
    <message>
        <source>Normal</source>
        <translation>Normal</translation>
    </message>
    <message>
        <source>Delicate</source>
        <translation>Schonend</translation>
    </message>
    <message>
        <source>&lt;a href=&quot;panel_doc_scnr_help&quot;&gt;&lt;span style=&quot;font-size:8pt; text-decoration: underline; color:#0000ff;&quot;&gt;Help me choose values for these options&lt;/span&gt;&lt;/a&gt;</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ZPScannerQTModuleConfigPanelHWIP</name>
    <message>
        <source>Scanner Config Panel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select to enable this option in hardware image processing</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Rotate image</source>
        <translation>Bild drehen</translation>
    </message>
    <message>
        <source>Skip blank originals</source>
        <translation>Leere Vorlagen überspringen</translation>
    </message>
    <message>
        <source>Filter</source>
        <translation>Filter</translation>
    </message>
    <message>
        <source>Bit depth reduction</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reduce moiré</source>
        <translation>Moiré reduzieren</translation>
    </message>
    <message>
        <source>Crop to original &amp;&amp; Straighten image</source>
        <translation>Auf Vorlage zuschneiden &amp;&amp; begradigen</translation>
    </message>
</context>
</TS>
