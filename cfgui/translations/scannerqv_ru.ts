<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU" sourcelanguage="en_US">
<context>
    <name>Global</name>
    <message>
        <source>Device settings</source>
        <translation>Параметры устройства</translation>
    </message>
    <message>
        <source>Driver settings</source>
        <translation>Параметры драйвера</translation>
    </message>
</context>
<context>
    <name>ZPScannerQTModule</name>
    <message>
        <source>HW IP</source>
        <translation>Аппаратная обработка</translation>
    </message>
    <message>
        <source>Error Occurred</source>
        <translation>Произошла ошибка</translation>
    </message>
    <message>
        <source>No connection with device</source>
        <translation>Нет связи с устройством</translation>
    </message>
    <message>
        <source>The scanner is in use by another application.</source>
        <translation>Сканер используется другим приложением.</translation>
    </message>
    <message>
        <source>The counter could not be reset.</source>
        <translation>Не удалось сбросить счётчик.</translation>
    </message>
    <message>
        <source>The document handling could not be changed.</source>
        <translation>Не удалось изменить режим подачи документов.</translation>
    </message>
    <message>
        <source>The settings could not be saved.</source>
        <translation>Не удалось сохранить параметры.</translation>
    </message>
    <message>
        <source>Never</source>
        <translation>Никогда</translation>
    </message>
    <message>
        <source>This value cannot be adjusted</source>
        <translation>Это значение нельзя изменить</translation>
    </message>
    <message>
        <source>This value cannot be set</source>
        <translation>Это значение нельзя установить</translation>
    </message>
    <message>
        <source>This value cannot be reset</source>
        <translation>Это значение нельзя сбросить</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it goes into sleep mode</source>
        <translation>Введите, через сколько минут сканер перейдёт в спящий режим</translation>
    </message>
    <message>
        <source>Save any changes in the sleep mode field</source>
        <translation>Сохранить изменения времени спящего режима</translation>
    </message>
    <message>
        <source>Reset to the default sleep mode timeout</source>
        <translation>Вернуть время спящего режима по умолчанию</translation>
    </message>
    <message>
        <source>Input the number of minutes you want the scanner to wait before it turns itself off</source>
        <translation>Введите, через сколько минут сканер выключится</translation>
    </message>
    <message>
        <source>Save any changes in the power off field</source>
        <translation>Сохранить изменения времени выключения</translation>
    </message>
    <message>
        <source>Reset to the default power off timeout</source>
        <translation>Вернуть время выключения по умолчанию</translation>
    </message>
    <message>
        <source>If the scanner's firmware version is out of date, click this button to update the scanner</source>
        <translation>Если микропрограмма сканера устарела, нажмите эту кнопку, чтобы обновить её</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been cleaned</source>
        <translation>Сбросить счётчик на 0 после чистки роликов</translation>
    </message>
    <message>
        <source>Reset the scan count back to 0 after the rollers have been replaced</source>
        <translation>Сбросить счётчик на 0 после замены роликов</translation>
    </message>
    <message>
        <source>Reset the scan count to zero</source>
        <translation>Сбросить счётчик на ноль</translation>
    </message>
    <message>
        <source>Display a notification when it is time to clean or replace the rollers</source>
        <translation>Напоминать, когда пора чистить или заменить ролики</translation>
    </message>
    <message>
        <source>You need administrative privileges to reset this counter</source>
        <translation>Для сброса этого счётчика нужны права администратора</translation>
    </message>
    <message>
        <source>You need administrative privileges to update scanner firmware</source>
        <translation>Для обновления микропрограммы нужны права администратора</translation>
    </message>
    <message>
        <source>You need administrative privileges to change this setting.</source>
        <translation>Для изменения этого параметра нужны права администратора.</translation>
    </message>
    <message>
        <source>This option can only be changed when the scanner properties windows are opened from the Windows Control Panel</source>
        <translation>Этот параметр можно изменить, только открыв свойства сканера из панели управления</translation>
    </message>
    <message>
        <source>This option can only be changed when the scanner properties windows are opened from the Windows Control Panel.</source>
        <translation>Этот параметр можно изменить, только открыв свойства сканера из панели управления.</translation>
    </message>
    <message>
        <source>The rollers need to be replaced</source>
        <translation>Ролики нужно заменить</translation>
    </message>
    <message>
        <source>The rollers need to be cleaned</source>
        <translation>Ролики нужно почистить</translation>
    </message>
    <message>
        <source>After you have replaced the rollers, click the reset button next to the &quot;%1&quot; counter to reset the roller scan count back to 0. This message will no longer be displayed after you click the reset button.</source>
        <translation>После замены роликов нажмите кнопку сброса рядом со счётчиком «%1», чтобы сбросить его на 0. После этого сообщение больше не появится.</translation>
    </message>
    <message>
        <source>After you have cleaned the rollers, click the reset button next to the &quot;%1&quot; counter to reset the roller scan count back to 0. This message will no longer be displayed after you click the reset button.</source>
        <translation>После чистки роликов нажмите кнопку сброса рядом со счётчиком «%1», чтобы сбросить его на 0. После этого сообщение больше не появится.</translation>
    </message>
    <message>
        <source>Select the document type.&lt;br/&gt;&quot;Delicate&quot; will reduce the document feeder speed to protect fragile documents.</source>
        <translation>Выберите тип документов.&lt;br/&gt;«Бережно» снижает скорость подачи, чтобы не повредить хрупкие документы.</translation>
    </message>
    <message>
        <source>This option cannot be changed</source>
        <translation>Этот параметр нельзя изменить</translation>
    </message>
    <message>
        <source>Attention!</source>
        <translation>Внимание!</translation>
    </message>
    <message>
        <source>This will change WIA driver behaviour. Do you want to continue?</source>
        <translation>Это изменит поведение драйвера WIA. Продолжить?</translation>
    </message>
    <message>
        <source>Power cycle the scanner and click OK.</source>
        <translation>Выключите и снова включите сканер, затем нажмите OK.</translation>
    </message>
</context>
<context>
    <name>ZPScannerQTModuleConfigPanel</name>
    <message>
        <source>Scanner Config Panel</source>
        <translation>Настройка сканера</translation>
    </message>
    <message>
        <source>Properties</source>
        <translation>Свойства</translation>
    </message>
    <message>
        <source>Firmware version:</source>
        <translation>Версия микропрограммы:</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Серийный номер:</translation>
    </message>
    <message>
        <source>LLD version:</source>
        <translation>Версия LLD:</translation>
    </message>
    <message>
        <source>Driver version:</source>
        <translation>Версия драйвера:</translation>
    </message>
    <message>
        <source>First scan on:</source>
        <translation>Первое сканирование:</translation>
    </message>
    <message>
        <source>Power settings</source>
        <translation>Электропитание</translation>
    </message>
    <message>
        <source>&amp;Sleep mode:</source>
        <translation>&amp;Спящий режим:</translation>
    </message>
    <message>
        <source>&amp;Power off:</source>
        <translation>&amp;Выключение:</translation>
    </message>
    <message>
        <source>&amp;USB off:</source>
        <translation>&amp;Отключение USB:</translation>
    </message>
    <message>
        <source> minute(s)</source>
        <translation> мин.</translation>
    </message>
    <message>
        <source>Feed roller count:</source>
        <translation>Ролик подачи:</translation>
    </message>
    <message>
        <source>Separation roller count:</source>
        <translation>Ролик отделения:</translation>
    </message>
    <message>
        <source>Count since last cleaned:</source>
        <translation>После последней чистки:</translation>
    </message>
    <message>
        <source>Total number of pages scanned:</source>
        <translation>Всего отсканировано страниц:</translation>
    </message>
    <message>
        <source>From ADF (simplex):</source>
        <translation>Из АПД (односторонне):</translation>
    </message>
    <message>
        <source>From ADF (duplex):</source>
        <translation>Из АПД (двусторонне):</translation>
    </message>
    <message>
        <source>Multifeed:</source>
        <translation>Мультиподача:</translation>
    </message>
    <message>
        <source>Jam:</source>
        <translation>Замятия:</translation>
    </message>
    <message>
        <source>&amp;Show maintenance reminders</source>
        <translation>&amp;Напоминать об обслуживании</translation>
    </message>
    <message>
        <source>Check for &amp;firmware update</source>
        <translation>Проверять &amp;обновления микропрограммы</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Обновить</translation>
    </message>
</context>
<context>
    <name>ZPScannerQTModuleDocPanel</name>
    <message>
        <source>Scanner Doc Panel</source>
        <translation>Документы</translation>
    </message>
    <message>
        <source>&amp;Document handling:</source>
        <translation>&amp;Подача документов:</translation>
    </message>
    <message>
        <source>Normal</source>
        <translation>Обычная</translation>
    </message>
    <message>
        <source>Delicate</source>
        <translation>Бережно</translation>
    </message>
    <message>
        <source>&lt;a href=&quot;panel_doc_scnr_help&quot;&gt;&lt;span style=&quot;font-size:8pt; text-decoration: underline; color:#0000ff;&quot;&gt;Help me choose values for these options&lt;/span&gt;&lt;/a&gt;</source>
        <translation>&lt;a href=&quot;panel_doc_scnr_help&quot;&gt;&lt;span style=&quot;font-size:8pt; text-decoration: underline; color:#0000ff;&quot;&gt;Помочь выбрать значения&lt;/span&gt;&lt;/a&gt;</translation>
    </message>
</context>
<context>
    <name>ZPScannerQTModuleConfigPanelHWIP</name>
    <message>
        <source>Scanner Config Panel</source>
        <translation>Настройка сканера</translation>
    </message>
    <message>
        <source>Select to enable this option in hardware image processing</source>
        <translation>Включить этот параметр аппаратной обработки изображения</translation>
    </message>
    <message>
        <source>Rotate image</source>
        <translation>Поворачивать изображение</translation>
    </message>
    <message>
        <source>Skip blank originals</source>
        <translation>Пропускать пустые страницы</translation>
    </message>
    <message>
        <source>Filter</source>
        <translation>Фильтр</translation>
    </message>
    <message>
        <source>Bit depth reduction</source>
        <translation>Уменьшение глубины цвета</translation>
    </message>
    <message>
        <source>Reduce moiré</source>
        <translation>Подавлять муар</translation>
    </message>
    <message>
        <source>Crop to original &amp;&amp; Straighten image</source>
        <translation>Обрезать по оригиналу &amp;&amp; выравнивать</translation>
    </message>
</context>
</TS>
