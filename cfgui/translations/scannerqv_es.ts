<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es_ES" sourcelanguage="en_US">
<context>
    <name>Global</name>
    <message>
        <source>Device settings</source>
        <translation>Configuración del dispositivo</translation>
    </message>
    <message>
        <source>Driver settings</source>
        <translation>Configuración del controlador</translation>
    </message>
</context>
<context>
    <name>ZPScannerQTModule</name>
    <message>
        <source>HW IP</source>
        <translation>Procesamiento por hardware</translation>
    </message>
    <message>
        <source>Error Occurred</source>
        <translation>Se produjo un error</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>No hay conexión con el dispositivo</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>Otra aplicación está usando el escáner.</translation>
    </message>
    <message>
        <source>The counter could not be reset.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The document handling could not be changed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The settings could not be saved.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Never</source>
        <translation>Nunca</translation>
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
        <translation type="unfinished"></translation>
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
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The rollers need to be cleaned</source>
        <translation type="unfinished"></translation>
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
        <translation>¡Atención!</translation>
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
        <translation>Propiedades</translation>
    </message>
    <message>
        <source>Firmware version:</source>
        <translation>Versión del firmware:</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Número de serie:</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>Versión LLD:</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>Versión del controlador:</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>Configuración de energía</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>&amp;Suspensión:</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>&amp;Apagado:</translation>
    </message>
    <message>
        <source>&amp;USB off:</source>
        <translation>&amp;USB apagado:</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> minuto(s)</translation>
    </message>
    <message>
        <source>Feed roller count:</source>
        <translation>Rodillo de alimentación:</translation>
    </message>
    <message>
        <source>Separation roller count:</source>
        <translation>Rodillo de separación:</translation>
    </message>
    <message>
        <source>Count since last cleaned:</source>
        <translation>Desde la última limpieza:</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>Total de páginas escaneadas:</translation>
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
        <translation>Atascos:</translation>
    </message>
    <message>
        <source>&amp;Show maintenance reminders</source>
        <translation>&amp;Mostrar recordatorios de mantenimiento</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Actualizar</translation>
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
        <translation>&amp;Manejo de documentos:</translation>
    </message>
    <message>
        <source>Normal</source>
        <translation>Normal</translation>
    </message>
    <message>
        <source>Delicate</source>
        <translation>Delicado</translation>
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
        <translation>Girar imagen</translation>
    </message>
    <message>
        <source>Skip blank originals</source>
        <translation>Omitir originales en blanco</translation>
    </message>
    <message>
        <source>Filter</source>
        <translation>Filtro</translation>
    </message>
    <message>
        <source>Bit depth reduction</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reduce moiré</source>
        <translation>Reducir muaré</translation>
    </message>
    <message>
        <source>Crop to original &amp;&amp; Straighten image</source>
        <translation>Recortar al original &amp;&amp; enderezar</translation>
    </message>
</context>
</TS>
