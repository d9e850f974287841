<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ru">
<context>
    <name>qv::ui::TFormGroups</name>
    <message>
        <source>  ·  открытая</source>
        <translation>  ·  open</translation>
    </message>
    <message>
        <source>  ·  по паролю</source>
        <translation>  ·  password</translation>
    </message>
    <message>
        <source>Группы доступа</source>
        <translation>Access groups</translation>
    </message>
    <message>
        <source>Группы</source>
        <translation>Groups</translation>
    </message>
    <message>
        <source>Название группы</source>
        <translation>Group name</translation>
    </message>
    <message>
        <source>Логин для входа с корня сервера (можно пустым)</source>
        <translation>Login for signing in at the server root (may be empty)</translation>
    </message>
    <message>
        <source>Уровень доступа участников</source>
        <translation>Members&apos; access level</translation>
    </message>
    <message>
        <source>Новый пароль (пусто — не менять)</source>
        <translation>New password (empty: keep the old one)</translation>
    </message>
    <message>
        <source>Снять пароль</source>
        <translation>Remove password</translation>
    </message>
    <message>
        <source>Права участников</source>
        <translation>Members&apos; rights</translation>
    </message>
    <message>
        <source>Просмотр содержимого</source>
        <translation>Browse contents</translation>
    </message>
    <message>
        <source>Скачивание</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>Разрешённые адреса, по одному в строке (пусто — любые)</source>
        <translation>Allowed addresses, one per line (empty: any)</translation>
    </message>
    <message>
        <source>Выберите группу слева или создайте новую</source>
        <translation>Pick a group on the left or create a new one</translation>
    </message>
    <message>
        <source>Создать группу</source>
        <translation>New group</translation>
    </message>
    <message>
        <source>Удалить</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>Сохранить</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>Закрыть</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>Гость — только по прямой ссылке</source>
        <translation>Guest: direct links only</translation>
    </message>
    <message>
        <source>Авторизованный — список своих ресурсов</source>
        <translation>Signed in: a list of their shares</translation>
    </message>
    <message>
        <source>Администратор — полный доступ</source>
        <translation>Administrator: full access</translation>
    </message>
    <message>
        <source>Вход по паролю. Пустое поле пароля — оставить прежний.</source>
        <translation>Password sign-in. Leave the password field empty to keep the old one.</translation>
    </message>
    <message>
        <source>Открытая группа: ресурсы доступны без пароля.</source>
        <translation>Open group: shares are available without a password.</translation>
    </message>
    <message>
        <source>Новая группа</source>
        <translation>New group</translation>
    </message>
    <message>
        <source>Название группы:</source>
        <translation>Group name:</translation>
    </message>
    <message>
        <source>Группа создана. Задайте логин, пароль и уровень доступа.</source>
        <translation>Group created. Set its login, password and access level.</translation>
    </message>
    <message>
        <source>Удалить группу? Её ресурсы станут публичными.</source>
        <translation>Delete the group? Its shares will become public.</translation>
    </message>
    <message>
        <source>Группа удалена, её ресурсы переведены в публичную.</source>
        <translation>Group deleted, its shares moved to the public group.</translation>
    </message>
    <message>
        <source>Название группы не может быть пустым.</source>
        <translation>The group name cannot be empty.</translation>
    </message>
    <message>
        <source>Такой логин уже занят другой группой.</source>
        <translation>Another group already uses this login.</translation>
    </message>
    <message>
        <source>Сохранено.</source>
        <translation>Saved.</translation>
    </message>
    <message>
        <source>Отправка</source>
        <translation>Upload</translation>
    </message>
    <message>
        <source>Загрузка файлов на сервер, только в ресурсы-папки</source>
        <translation>Uploading files to the server, into folder shares only</translation>
    </message>
</context>
<context>
    <name>qv::ui::TFormMain</name>
    <message>
        <source>не установлена</source>
        <translation>not installed</translation>
    </message>
    <message>
        <source>остановлена</source>
        <translation>stopped</translation>
    </message>
    <message>
        <source>работает</source>
        <translation>running</translation>
    </message>
    <message>
        <source>выполняется операция…</source>
        <translation>operation in progress…</translation>
    </message>
    <message>
        <source>состояние неизвестно</source>
        <translation>state unknown</translation>
    </message>
    <message>
        <source>Настройки</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>Порт сервера</source>
        <translation>Server port</translation>
    </message>
    <message>
        <source>Адрес привязки</source>
        <translation>Bind address</translation>
    </message>
    <message>
        <source>Внешний адрес (DNS-имя или белый IP)</source>
        <translation>External address (DNS name or public IP)</translation>
    </message>
    <message>
        <source>Внешний порт (проброс на роутере)</source>
        <translation>External port (router forward)</translation>
    </message>
    <message>
        <source>Внешние ссылки по HTTPS (например https://files.example.com). Без галочки — как раньше</source>
        <translation>External links over HTTPS (e.g. https://files.example.com). Unticked: as before</translation>
    </message>
    <message>
        <source>Общий лимит, КБ/с (0 — без лимита)</source>
        <translation>Total limit, KB/s (0: no limit)</translation>
    </message>
    <message>
        <source>Лимит на соединение, КБ/с</source>
        <translation>Limit per connection, KB/s</translation>
    </message>
    <message>
        <source>Максимум соединений</source>
        <translation>Maximum connections</translation>
    </message>
    <message>
        <source>Максимум соединений с одного IP</source>
        <translation>Maximum connections per IP</translation>
    </message>
    <message>
        <source>Сколько запросов сервер обрабатывает одновременно (0 — без ограничения). Открытые соединения, которые ждут запроса, сюда не входят и никого не блокируют. Сверх предела запросы ждут в очереди, а при полной очереди получают ответ 503 с предложением повторить позже.</source>
        <translation>How many requests the server handles at once (0: no limit). Open connections waiting for a request do not count and block nobody. Requests beyond the limit wait in a queue; when the queue is full they get a 503 answer asking to retry later.</translation>
    </message>
    <message>
        <source>Записей на странице</source>
        <translation>Entries per page</translation>
    </message>
    <message>
        <source>Время жизни сессии, мин</source>
        <translation>Session lifetime, min</translation>
    </message>
    <message>
        <source>Использовать HTTPS (TLS)</source>
        <translation>Use HTTPS (TLS)</translation>
    </message>
    <message>
        <source>Файл сертификата</source>
        <translation>Certificate file</translation>
    </message>
    <message>
        <source>Файл приватного ключа</source>
        <translation>Private key file</translation>
    </message>
    <message>
        <source>Пробрасывать порт на роутере через UPnP</source>
        <translation>Forward the port on the router via UPnP</translation>
    </message>
    <message>
        <source>Определять внешний адрес автоматически (запрос к сервису определения IP)</source>
        <translation>Detect the external address automatically (asks an IP lookup service)</translation>
    </message>
    <message>
        <source>Панель управления только с этого компьютера</source>
        <translation>Control panel from this computer only</translation>
    </message>
    <message>
        <source>Открывать ссылки (symlink), ведущие за пределы папки</source>
        <translation>Follow symbolic links leading outside the folder</translation>
    </message>
    <message>
        <source>Новый пароль администратора (пусто — не менять)</source>
        <translation>New administrator password (empty: keep it)</translation>
    </message>
    <message>
        <source>Язык интерфейса (после перезапуска)</source>
        <translation>Interface language (after a restart)</translation>
    </message>
    <message>
        <source>Автоматически (язык системы)</source>
        <translation>Automatic (system language)</translation>
    </message>
    <message>
        <source>Определить адрес</source>
        <translation>Detect address</translation>
    </message>
    <message>
        <source>Сохранить настройки</source>
        <translation>Save settings</translation>
    </message>
    <message>
        <source>Центральный портал…</source>
        <translation>Central portal…</translation>
    </message>
    <message>
        <source>Служба и интеграция</source>
        <translation>Service and integration</translation>
    </message>
    <message>
        <source>Состояние службы: не определено</source>
        <translation>Service state: unknown</translation>
    </message>
    <message>
        <source>Установить службу</source>
        <translation>Install service</translation>
    </message>
    <message>
        <source>Удалить службу</source>
        <translation>Remove service</translation>
    </message>
    <message>
        <source>Запустить службу</source>
        <translation>Start service</translation>
    </message>
    <message>
        <source>Остановить службу</source>
        <translation>Stop service</translation>
    </message>
    <message>
        <source>Открыть порт в брандмауэре</source>
        <translation>Open the port in the firewall</translation>
    </message>
    <message>
        <source>Панель управления доступна в браузере (иначе только просмотр и ссылки)</source>
        <translation>Control panel available in the browser (otherwise only browsing and links)</translation>
    </message>
    <message>
        <source>Пароль администратора изменён</source>
        <translation>Administrator password changed</translation>
    </message>
    <message>
        <source>Настройки сохранены, сервер перезапущен</source>
        <translation>Settings saved, server restarted</translation>
    </message>
    <message>
        <source>Ошибка перезапуска: </source>
        <translation>Restart failed: </translation>
    </message>
    <message>
        <source>Перезапуск…</source>
        <translation>Restarting…</translation>
    </message>
    <message>
        <source>Настройки сохранены</source>
        <translation>Settings saved</translation>
    </message>
    <message>
        <source>Настройки сохранены. Перезапустите службу, чтобы применить их.</source>
        <translation>Settings saved. Restart the service to apply them.</translation>
    </message>
    <message>
        <source>Язык интерфейса сменится после перезапуска программы.</source>
        <translation>The interface language changes when the program restarts.</translation>
    </message>
    <message>
        <source>Определяю адреса…</source>
        <translation>Detecting addresses…</translation>
    </message>
    <message>
        <source>Внешний адрес: %1 · в локальной сети: %2 · ссылки уже формируются по внешнему адресу</source>
        <translation>External address: %1 · local network: %2 · links now use the external address</translation>
    </message>
    <message>
        <source>Внешний адрес определить не удалось (</source>
        <translation>Could not detect the external address (</translation>
    </message>
    <message>
        <source>). Укажите белый IP или DDNS-имя вручную.</source>
        <translation>). Enter a public IP or a DDNS name by hand.</translation>
    </message>
    <message>
        <source>Настройки портала сохранены</source>
        <translation>Portal settings saved</translation>
    </message>
    <message>
        <source>Состояние службы: </source>
        <translation>Service state: </translation>
    </message>
    <message>
        <source>Нужны права администратора — запрашиваю повышение…</source>
        <translation>Administrator rights needed, asking for elevation…</translation>
    </message>
    <message>
        <source>Ошибка установки службы: </source>
        <translation>Service installation failed: </translation>
    </message>
    <message>
        <source>Служба удалена</source>
        <translation>Service removed</translation>
    </message>
    <message>
        <source>Ошибка удаления: </source>
        <translation>Removal failed: </translation>
    </message>
    <message>
        <source>Ошибка запуска службы: </source>
        <translation>Service start failed: </translation>
    </message>
    <message>
        <source>Служба запускается…</source>
        <translation>Service starting…</translation>
    </message>
    <message>
        <source>Служба запущена, сервер работает на порту </source>
        <translation>Service started, the server runs on port </translation>
    </message>
    <message>
        <source>Служба не перешла в состояние «работает»: </source>
        <translation>The service did not reach “running”: </translation>
    </message>
    <message>
        <source>Ошибка остановки: </source>
        <translation>Stop failed: </translation>
    </message>
    <message>
        <source>Служба останавливается…</source>
        <translation>Service stopping…</translation>
    </message>
    <message>
        <source>Служба остановлена</source>
        <translation>Service stopped</translation>
    </message>
    <message>
        <source>Служба не остановилась: </source>
        <translation>The service did not stop: </translation>
    </message>
    <message>
        <source>Ошибка настройки меню: </source>
        <translation>Menu setup failed: </translation>
    </message>
    <message>
        <source>Пункт меню добавлен, иконка: </source>
        <translation>Menu item added, icon: </translation>
    </message>
    <message>
        <source>Автозапуск включён</source>
        <translation>Autostart on</translation>
    </message>
    <message>
        <source>Автозапуск выключен</source>
        <translation>Autostart off</translation>
    </message>
    <message>
        <source>config.json содержит прежнее значение</source>
        <translation>config.json still holds the old value</translation>
    </message>
    <message>
        <source>Панель управления в браузере включена</source>
        <translation>Control panel in the browser turned on</translation>
    </message>
    <message>
        <source>Панель управления в браузере отключена; сервер применит настройку сразу</source>
        <translation>Control panel in the browser turned off; the server applies this at once</translation>
    </message>
    <message>
        <source>Не удалось сохранить настройку веб-панели: </source>
        <translation>Could not save the web panel setting: </translation>
    </message>
    <message>
        <source>Ресурсы</source>
        <translation>Shares</translation>
    </message>
    <message>
        <source>Добавить файл…</source>
        <translation>Add file…</translation>
    </message>
    <message>
        <source>Добавить папку…</source>
        <translation>Add folder…</translation>
    </message>
    <message>
        <source>Копировать ссылку</source>
        <translation>Copy link</translation>
    </message>
    <message>
        <source>Открыть в браузере</source>
        <translation>Open in browser</translation>
    </message>
    <message>
        <source>Свойства…</source>
        <translation>Properties…</translation>
    </message>
    <message>
        <source>Удалить</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>Группы выбранных…</source>
        <translation>Groups of ticked…</translation>
    </message>
    <message>
        <source>Настроить группы…</source>
        <translation>Edit groups…</translation>
    </message>
    <message>
        <source>Вид ссылки:</source>
        <translation>Link kind:</translation>
    </message>
    <message>
        <source>Фильтр по группе:</source>
        <translation>Group filter:</translation>
    </message>
    <message>
        <source>Все группы</source>
        <translation>All groups</translation>
    </message>
    <message numerus="yes">
        <source>%n скачиваний  ·  %1</source>
        <translation>
            <numerusform>%n download  ·  %1</numerusform>
            <numerusform>%n downloads  ·  %1</numerusform>
        </translation>
    </message>
    <message>
        <source>Внешний адрес не определён — выдана ссылка для локальной сети. Задайте адрес вручную или нажмите «Определить адрес» в настройках.</source>
        <translation>External address unknown: gave a local network link. Set the address by hand or press “Detect address” in the settings.</translation>
    </message>
    <message>
        <source>Путь не найден: </source>
        <translation>Path not found: </translation>
    </message>
    <message>
        <source>Ошибка публикации: </source>
        <translation>Publishing failed: </translation>
    </message>
    <message>
        <source>Ссылка скопирована в буфер обмена: </source>
        <translation>Link copied to the clipboard: </translation>
    </message>
    <message>
        <source>Ссылка скопирована</source>
        <translation>Link copied</translation>
    </message>
    <message>
        <source>Выберите файлы для публикации</source>
        <translation>Choose files to publish</translation>
    </message>
    <message>
        <source>Все файлы (*)</source>
        <translation>All files (*)</translation>
    </message>
    <message>
        <source>Выберите папку для публикации</source>
        <translation>Choose a folder to publish</translation>
    </message>
    <message>
        <source>Ссылка скопирована: </source>
        <translation>Link copied: </translation>
    </message>
    <message>
        <source>Отмечено ресурсов: %1 — можно задать им общие группы доступа</source>
        <translation>Shares ticked: %1. You can give them common access groups</translation>
    </message>
    <message>
        <source>Выберите ресурс в списке</source>
        <translation>Pick a share in the list</translation>
    </message>
    <message>
        <source>Свойства ресурса сохранены</source>
        <translation>Share properties saved</translation>
    </message>
    <message>
        <source>Отметьте ресурсы галочками слева</source>
        <translation>Tick shares on the left first</translation>
    </message>
    <message numerus="yes">
        <source>Группы доступа изменены у %n ресурсов</source>
        <translation>
            <numerusform>Access groups changed for %n share</numerusform>
            <numerusform>Access groups changed for %n shares</numerusform>
        </translation>
    </message>
    <message>
        <source>Удалить ссылку? Файл на диске останется без изменений.</source>
        <translation>Delete the link? The file on disk stays as it is.</translation>
    </message>
    <message>
        <source>Ссылка удалена</source>
        <translation>Link deleted</translation>
    </message>
    <message>
        <source>Настройки групп сохранены</source>
        <translation>Group settings saved</translation>
    </message>
    <message numerus="yes">
        <source>Группа «%1»: ресурсов — %n</source>
        <translation>
            <numerusform>Group “%1”: %n share</numerusform>
            <numerusform>Group “%1”: %n shares</numerusform>
        </translation>
    </message>
    <message>
        <source>Показаны все ресурсы: %1</source>
        <translation>Showing all shares: %1</translation>
    </message>
    <message>
        <source>Внешний адрес: </source>
        <translation>External address: </translation>
    </message>
    <message>
        <source>Внешний адрес определить не удалось — проверьте проброс порта и UPnP</source>
        <translation>Could not detect the external address: check the port forward and UPnP</translation>
    </message>
    <message>
        <source>Работает как служба · %1 · %2 активных</source>
        <translation>Running as a service · %1 · %2 active</translation>
    </message>
    <message>
        <source>Работает · %1 · %2 активных · %3/с</source>
        <translation>Running · %1 · %2 active · %3/s</translation>
    </message>
    <message>
        <source>Остановить</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>Сервер остановлен</source>
        <translation>Server stopped</translation>
    </message>
    <message>
        <source>Запустить</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>Сервер запущен на порту </source>
        <translation>Server started on port </translation>
    </message>
    <message>
        <source>Ошибка запуска: </source>
        <translation>Start failed: </translation>
    </message>
    <message>
        <source>Открыть окно</source>
        <translation>Open window</translation>
    </message>
    <message>
        <source>Веб-панель управления</source>
        <translation>Web control panel</translation>
    </message>
    <message>
        <source>Выход</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>%1 — работает, %2 соед.</source>
        <translation>%1: running, %2 conn.</translation>
    </message>
    <message>
        <source> — остановлен</source>
        <translation>: stopped</translation>
    </message>
    <message>
        <source>Сервер не запущен</source>
        <translation>Server not started</translation>
    </message>
    <message>
        <source>Готово</source>
        <translation>Ready</translation>
    </message>
    <message>
        <source>Автоматически</source>
        <translation>Automatic</translation>
    </message>
    <message>
        <source>Внешняя (интернет)</source>
        <translation>External (internet)</translation>
    </message>
    <message>
        <source>Локальная сеть</source>
        <translation>Local network</translation>
    </message>
    <message>
        <source>Этот компьютер</source>
        <translation>This computer</translation>
    </message>
    <message>
        <source>Сервер работает как служба</source>
        <translation>The server runs as a service</translation>
    </message>
    <message>
        <source>Не удалось запустить сервер: </source>
        <translation>Could not start the server: </translation>
    </message>
    <message>
        <source>Создана учётная запись администратора.<byte value="xd"/>
<byte value="xd"/>
Логин:  </source>
        <translation>An administrator account was created.<byte value="xd"/>
<byte value="xd"/>
Login:     </translation>
    </message>
    <message>
        <source><byte value="xd"/>
Пароль: </source>
        <translation><byte value="xd"/>
Password: </translation>
    </message>
    <message>
        <source><byte value="xd"/>
<byte value="xd"/>
Пароль скопирован в буфер обмена и сохранён в файле admin-password.txt рядом с программой. Смените его на вкладке «Настройки» и удалите файл.</source>
        <translation><byte value="xd"/>
<byte value="xd"/>
The password was copied to the clipboard and saved in the file admin-password.txt beside the program. Change it on the “Settings” tab and delete the file.</translation>
    </message>
    <message>
        <source>Пароль администратора: </source>
        <translation>Administrator password: </translation>
    </message>
    <message>
        <source> (смените его на вкладке «Настройки»)</source>
        <translation> (change it on the “Settings” tab)</translation>
    </message>
    <message>
        <source>Внешний адрес: %1 · в локальной сети: %2</source>
        <translation>External address: %1 · local network: %2</translation>
    </message>
    <message>
        <source>Внешний адрес не определён. Сеть за NAT? Настройте проброс порта или UPnP.</source>
        <translation>External address unknown. Behind NAT? Set up a port forward or UPnP.</translation>
    </message>
    <message>
        <source>Сколько скачиваний одновременно разрешено одному адресу.</source>
        <translation>How many downloads one address may run at once.</translation>
    </message>
    <message>
        <source>Разрешить загрузку файлов на сервер</source>
        <translation>Allow uploads to the server</translation>
    </message>
    <message>
        <source>Загружать файлы на сервер могут группы с правом «Отправка» и администратор, только в ресурсы-папки.</source>
        <translation>Groups with the “Upload” right and the administrator may upload files to the server, into folder shares only.</translation>
    </message>
    <message>
        <source>Интеграция с рабочим столом</source>
        <translation>Desktop integration</translation>
    </message>
    <message>
        <source>Пункт «Поделиться через Quenvale» в меню файлового менеджера</source>
        <translation>“Share with Quenvale” item in the file manager’s menu</translation>
    </message>
    <message>
        <source>Запускать приложение при входе в систему</source>
        <translation>Start the application when signing in</translation>
    </message>
    <message>
        <source>Как раздать файл или папку:
  • нажмите «Добавить файл…» или «Добавить папку…» — ссылка сразу копируется в буфер обмена;
  • либо щёлкните правой кнопкой по файлу или папке в файловом менеджере (Nautilus, Dolphin, Nemo) и выберите «Поделиться через Quenvale».

Уровни доступа (задаются группам в веб-панели):
  1. Гость — только скачивание и просмотр по прямой ссылке.
  2. Авторизованный — вход с корня сервера и список доступных ему ресурсов.
  3. Администратор — просмотр всех ресурсов и панель управления.

Работа через интернет (за NAT):
  1. Пробросьте на роутере внешний порт на этот компьютер или включите UPnP.
  2. Внешний адрес определяется автоматически; при желании задайте его вручную.
  3. Откройте порт в брандмауэре (ufw/firewalld) кнопкой выше.

Безопасность: пароли хранятся в виде PBKDF2-хеша, пути проверяются на выход за пределы
расшаренной папки, действует защита от перебора паролей и лимит одновременных соединений
с одного адреса. Для доступа из интернета включите HTTPS.</source>
        <translation>How to share a file or a folder:
  • press “Add file…” or “Add folder…”: the link is copied to the clipboard at once;
  • or right-click a file or folder in the file manager (Nautilus, Dolphin, Nemo) and choose “Share with Quenvale”.

Access levels (given to groups in the web panel):
  1. Guest: downloading and viewing by direct link only.
  2. Signed in: sign-in at the server root and a list of the shares open to them.
  3. Administrator: every share and the control panel.

Working over the internet (behind NAT):
  1. Forward the external port on the router to this computer, or turn on UPnP.
  2. The external address is detected automatically; set it by hand if you like.
  3. Open the port in the firewall (ufw/firewalld) with the button above.

Security: passwords are stored as PBKDF2 hashes, paths are checked against leaving
the shared folder, password guessing is throttled and simultaneous connections
from one address are limited. Turn on HTTPS for access from the internet.</translation>
    </message>
    <message>
        <source>Служба установлена. Теперь сервер стартует вместе с системой.</source>
        <translation>Service installed. The server now starts with the system.</translation>
    </message>
    <message>
        <source>Порт %1 открыт в брандмауэре (ufw/firewalld)</source>
        <translation>Port %1 opened in the firewall (ufw/firewalld)</translation>
    </message>
    <message>
        <source>Пункт меню файлового менеджера удалён</source>
        <translation>File manager menu item removed</translation>
    </message>
    <message>
        <source>Пункт меню записать не удалось — проверьте права на папку ~/.local/share</source>
        <translation>Could not write the menu item: check the rights on the folder ~/.local/share</translation>
    </message>
    <message>
        <source>У этого компьютера нет глобального адреса IPv6 — выдана ссылка для локальной сети.</source>
        <translation>This computer has no global IPv6 address: here is the local network link.</translation>
    </message>
    <message>
        <source>Адрес IPv6: </source>
        <translation>IPv6 address: </translation>
    </message>
    <message>
        <source>нет глобального адреса IPv6</source>
        <translation>no global IPv6 address</translation>
    </message>
    <message>
        <source>Ссылка IPv6</source>
        <translation>IPv6 link</translation>
    </message>
    <message>
        <source>Сервер перезапущен с новым сертификатом</source>
        <translation>Server restarted with the new certificate</translation>
    </message>
    <message>
        <source> — перезапуск…</source>
        <translation>: restarting…</translation>
    </message>
</context>
<context>
    <name>qv::ui::TFormPortal</name>
    <message>
        <source>Центральный портал</source>
        <translation>Central portal</translation>
    </message>
    <message>
        <source>Портал ведёт общий список серверов и раздаёт сертификат. Сервер появляется в списке автоматически и отмечается каждые 15 минут.</source>
        <translation>The portal keeps a common list of servers and hands out certificates. The server joins the list automatically and checks in every 15 minutes.</translation>
    </message>
    <message>
        <source>Адрес портала (пусто — не показывать сервер в общем списке)</source>
        <translation>Portal address (empty: keep the server off the common list)</translation>
    </message>
    <message>
        <source>Ключ этого сервера (создаётся автоматически)</source>
        <translation>This server&apos;s key (created automatically)</translation>
    </message>
    <message>
        <source>Сменить ключ</source>
        <translation>New key</translation>
    </message>
    <message>
        <source>Имя сервера в общем списке</source>
        <translation>Server name in the common list</translation>
    </message>
    <message>
        <source>Поддомен этого сервера</source>
        <translation>This server&apos;s subdomain</translation>
    </message>
    <message>
        <source>Получать сертификат TLS с портала и обновлять автоматически</source>
        <translation>Get a TLS certificate from the portal and renew it automatically</translation>
    </message>
    <message>
        <source>Проверить связь</source>
        <translation>Test connection</translation>
    </message>
    <message>
        <source>Сохранить</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>Отмена</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Сертификат с портала ещё не получен</source>
        <translation>No certificate from the portal yet</translation>
    </message>
    <message>
        <source>Установлен сертификат: </source>
        <translation>Certificate installed: </translation>
    </message>
    <message>
        <source>Последняя связь: </source>
        <translation>Last contact: </translation>
    </message>
    <message>
        <source>ещё не было</source>
        <translation>none yet</translation>
    </message>
    <message>
        <source>Портал не настроен: сервер не появляется в общем списке. Достаточно указать адрес — ключ создастся сам.</source>
        <translation>The portal is not set up: the server is not on the common list. An address is enough; the key is created by itself.</translation>
    </message>
    <message>
        <source>(создастся автоматически при первой связи)</source>
        <translation>(created automatically at the first contact)</translation>
    </message>
    <message>
        <source>Сменить ключ этого сервера?<byte value="xd"/>
<byte value="xd"/>
На портале появится новая запись, прежняя со временем исчезнет из общего списка.</source>
        <translation>Replace this server&apos;s key?<byte value="xd"/>
<byte value="xd"/>
The portal will get a new entry; the old one leaves the common list in time.</translation>
    </message>
    <message>
        <source>Ключ заменён.</source>
        <translation>Key replaced.</translation>
    </message>
    <message>
        <source>Укажите адрес портала.</source>
        <translation>Enter the portal address.</translation>
    </message>
    <message>
        <source>Связываюсь с порталом…</source>
        <translation>Contacting the portal…</translation>
    </message>
    <message>
        <source>Ответ не получен: </source>
        <translation>No answer: </translation>
    </message>
</context>
<context>
    <name>qv::ui::TFormSetup</name>
    <message>
        <source>Quenvale — первый запуск</source>
        <translation>Quenvale: first start</translation>
    </message>
    <message>
        <source>Добро пожаловать в Quenvale</source>
        <translation>Welcome to Quenvale</translation>
    </message>
    <message>
        <source>Порт сервера</source>
        <translation>Server port</translation>
    </message>
    <message>
        <source>Пароль администратора (логин: admin)</source>
        <translation>Administrator password (login: admin)</translation>
    </message>
    <message>
        <source>Пароль сгенерирован случайно и будет скопирован в буфер обмена.</source>
        <translation>The password was generated at random and will be copied to the clipboard.</translation>
    </message>
    <message>
        <source>Установить службу — раздача работает без входа пользователя</source>
        <translation>Install the service: sharing works with nobody signed in</translation>
    </message>
    <message>
        <source>Показывать сервер в общем списке на портале</source>
        <translation>Show the server in the portal&apos;s common list</translation>
    </message>
    <message>
        <source>Применить и запустить</source>
        <translation>Apply and start</translation>
    </message>
    <message>
        <source>Пропустить</source>
        <translation>Skip</translation>
    </message>
    <message>
        <source>Портал </source>
        <translation>The portal </translation>
    </message>
    <message>
        <source> ведёт общий список серверов: ключ доступа создаётся автоматически, вводить ничего не нужно. Все параметры можно изменить позже на вкладке «Настройки».</source>
        <translation> keeps a common list of servers: the access key is created automatically, nothing to enter. Every setting can be changed later on the “Settings” tab.</translation>
    </message>
    <message>
        <source> (потребуется подтверждение прав)</source>
        <translation> (needs a rights confirmation)</translation>
    </message>
    <message>
        <source>• порт сервера: </source>
        <translation>• server port: </translation>
    </message>
    <message>
        <source>• будет задан пароль администратора</source>
        <translation>• the administrator password will be set</translation>
    </message>
    <message>
        <source>• регистрация в общем списке на </source>
        <translation>• registration in the common list at </translation>
    </message>
    <message>
        <source>• правило брандмауэра для порта</source>
        <translation>• a firewall rule for the port</translation>
    </message>
    <message>
        <source>Будет выполнено:<byte value="xd"/>
<byte value="xd"/>
</source>
        <translation>About to do:<byte value="xd"/>
<byte value="xd"/>
</translation>
    </message>
    <message>
        <source>Продолжить?</source>
        <translation>Continue?</translation>
    </message>
    <message>
        <source>пароль администратора задан и скопирован в буфер обмена</source>
        <translation>administrator password set and copied to the clipboard</translation>
    </message>
    <message>
        <source>служба установлена и запущена</source>
        <translation>service installed and started</translation>
    </message>
    <message>
        <source>служба: </source>
        <translation>service: </translation>
    </message>
    <message>
        <source>порт %1 открыт в брандмауэре</source>
        <translation>port %1 opened in the firewall</translation>
    </message>
    <message>
        <source>брандмауэр: </source>
        <translation>firewall: </translation>
    </message>
    <message>
        <source>сервер будет показан в общем списке на </source>
        <translation>the server will be shown in the common list at </translation>
    </message>
    <message>
        <source>Готово:<byte value="xd"/>
<byte value="xd"/>
</source>
        <translation>Done:<byte value="xd"/>
<byte value="xd"/>
</translation>
    </message>
    <message>
        <source>Прервать первичную настройку и выйти?<byte value="xd"/>
<byte value="xd"/>
Ничего не будет изменено, мастер откроется при следующем запуске.</source>
        <translation>Stop the first setup and exit?<byte value="xd"/>
<byte value="xd"/>
Nothing will be changed; the wizard opens again at the next start.</translation>
    </message>
    <message>
        <source>Программа готова к работе. Проверьте порт и пароль администратора, а также выберите, что настроить в системе. Всё это можно изменить позже.</source>
        <translation>The program is ready. Check the port and the administrator password, and choose what to set up on this computer. All of it can be changed later.</translation>
    </message>
    <message>
        <source>Интеграция с рабочим столом</source>
        <translation>Desktop integration</translation>
    </message>
    <message>
        <source>Пункт «Поделиться через Quenvale» в меню файлового менеджера</source>
        <translation>“Share with Quenvale” item in the file manager’s menu</translation>
    </message>
    <message>
        <source>Запускать приложение при входе в систему</source>
        <translation>Start the application when signing in</translation>
    </message>
    <message>
        <source>Открыть порт в брандмауэре (ufw/firewalld)</source>
        <translation>Open the port in the firewall (ufw/firewalld)</translation>
    </message>
    <message>
        <source>• пункт в меню файлового менеджера</source>
        <translation>• an item in the file manager’s menu</translation>
    </message>
    <message>
        <source>• автозапуск при входе в систему</source>
        <translation>• autostart when signing in</translation>
    </message>
    <message>
        <source>• установка и запуск службы</source>
        <translation>• installing and starting the service</translation>
    </message>
    <message>
        <source>пункт «Поделиться через Quenvale» добавлен в меню файлового менеджера</source>
        <translation>the “Share with Quenvale” item was added to the file manager’s menu</translation>
    </message>
    <message>
        <source>меню файлового менеджера: </source>
        <translation>file manager menu: </translation>
    </message>
    <message>
        <source>приложение будет запускаться при входе в систему</source>
        <translation>the application will start when you sign in</translation>
    </message>
</context>
<context>
    <name>qv::ui::TFormShareCard</name>
    <message>
        <source>  (открытая)</source>
        <translation>  (open)</translation>
    </message>
    <message>
        <source>  (по паролю)</source>
        <translation>  (password)</translation>
    </message>
    <message>
        <source>Свойства ресурса</source>
        <translation>Share properties</translation>
    </message>
    <message>
        <source>Название для получателя ссылки</source>
        <translation>Title for the link&apos;s recipient</translation>
    </message>
    <message>
        <source>Описание (видно на странице ресурса)</source>
        <translation>Description (shown on the share&apos;s page)</translation>
    </message>
    <message>
        <source>Путь на диске</source>
        <translation>Path on disk</translation>
    </message>
    <message>
        <source>Группы доступа</source>
        <translation>Access groups</translation>
    </message>
    <message>
        <source>Ресурс включён (ссылка работает)</source>
        <translation>Share enabled (the link works)</translation>
    </message>
    <message>
        <source>Сохранить</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>Отмена</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Ссылка на ресурс</source>
        <translation>Link to the share</translation>
    </message>
    <message>
        <source>Копировать ссылку</source>
        <translation>Copy link</translation>
    </message>
    <message>
        <source>Ссылка действует до</source>
        <translation>Link valid until</translation>
    </message>
    <message>
        <source>Максимум скачиваний (0 — без ограничения)</source>
        <translation>Maximum downloads (0: no limit)</translation>
    </message>
    <message>
        <source>Скачиваний сейчас: %1</source>
        <translation>Downloads so far: %1</translation>
    </message>
    <message>
        <source>Ресурс доступен участникам любой из отмеченных групп.</source>
        <translation>Members of any ticked group can open the share.</translation>
    </message>
    <message numerus="yes">
        <source>Группы доступа: выбрано ресурсов — %n</source>
        <translation>
            <numerusform>Access groups: %n share selected</numerusform>
            <numerusform>Access groups: %n shares selected</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n ресурсов</source>
        <translation>
            <numerusform>%n share</numerusform>
            <numerusform>%n shares</numerusform>
        </translation>
    </message>
    <message>
        <source>Отмеченные группы будут назначены всем выбранным ресурсам, прежняя принадлежность заменяется.</source>
        <translation>The ticked groups are given to every selected share, replacing their groups before.</translation>
    </message>
    <message>
        <source>Название не может быть пустым.</source>
        <translation>The title cannot be empty.</translation>
    </message>
</context>
<context>
    <name>qv::ui::TLanguage</name>
    <message>
        <source>Русский</source>
        <translation>English</translation>
    </message>
    <message>
        <source>Поделиться через Quenvale</source>
        <translation>Share with Quenvale</translation>
    </message>
    <message>
        <source>Файловый сервер Quenvale в области уведомлений</source>
        <translation>Quenvale file server in the notification area</translation>
    </message>
    <message>
        <source>Б</source>
        <translation>B</translation>
    </message>
    <message>
        <source>КБ</source>
        <translation>KB</translation>
    </message>
    <message>
        <source>МБ</source>
        <translation>MB</translation>
    </message>
    <message>
        <source>ГБ</source>
        <translation>GB</translation>
    </message>
    <message>
        <source>ТБ</source>
        <translation>TB</translation>
    </message>
    <message>
        <source>Публичная</source>
        <translation>Public</translation>
    </message>
    <message>
        <source>Не удалось записать файл </source>
        <translation>Could not write the file </translation>
    </message>
    <message>
        <source>Не удалось удалить </source>
        <translation>Could not delete </translation>
    </message>
    <message>
        <source>Недопустимый путь к программе: </source>
        <translation>Invalid program path: </translation>
    </message>
</context>
<context>
    <name>qv::ui::TShareListView</name>
    <message>
        <source>  · отключено</source>
        <translation>  · disabled</translation>
    </message>
    <message>
        <source>  · нет на диске</source>
        <translation>  · missing on disk</translation>
    </message>
    <message>
        <source>без описания — двойной клик, чтобы добавить</source>
        <translation>no description: double-click to add one</translation>
    </message>
</context>
</TS>
