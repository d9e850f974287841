// Writes the data folder of a test server: config.json, shares.json and the
// shared fixture files (pictures, sound, video, texts in two encodings, a pdf,
// a folder of many files for paging). Usage: node setup.mjs <data dir> <port>
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { ACCOUNTS, TOKENS } from './fixture.mjs';

const [dataDir, portText] = process.argv.slice(2);
if (!dataDir || !portText) throw new Error('usage: setup.mjs <data dir> <port>');
const files = path.join(dataDir, 'files');

function hashPassword(password) {
  const salt = crypto.randomBytes(16).toString('hex');
  const hash = crypto
    .pbkdf2Sync(Buffer.from(password, 'utf8'), Buffer.from(salt, 'hex'), 60000, 32, 'sha256')
    .toString('hex');
  return { salt, hash };
}

function write(rel, content) {
  const full = path.join(files, rel);
  fs.mkdirSync(path.dirname(full), { recursive: true });
  fs.writeFileSync(full, content);
  return full;
}

function ffmpeg(args, rel) {
  const full = path.join(files, rel);
  fs.mkdirSync(path.dirname(full), { recursive: true });
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args, full], { stdio: 'inherit' });
}

// Windows-1251 for the Cyrillic letters the fixture uses; ASCII stays as it is.
function cp1251(text) {
  const out = [];
  for (const ch of text) {
    const c = ch.codePointAt(0);
    if (c < 0x80) out.push(c);
    else if (c >= 0x410 && c <= 0x44f) out.push(c - 0x410 + 0xc0);
    else if (c === 0x401) out.push(0xa8);
    else if (c === 0x451) out.push(0xb8);
    else out.push(0x3f);
  }
  return Buffer.from(out);
}

function tinyPdf(text) {
  const objs = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    null,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  const stream = `BT /F1 18 Tf 40 100 Td (${text}) Tj ET`;
  objs[3] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  let out = '%PDF-1.4\n';
  const offsets = [];
  objs.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += String(off).padStart(10, '0') + ' 00000 n \n';
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// The JPEG with an Exif segment holding only the orientation tag.
function withOrientation(jpeg, orientation) {
  const tiff = Buffer.from([
    0x4d,
    0x4d,
    0,
    0x2a,
    0,
    0,
    0,
    8,
    0,
    1,
    0x01,
    0x12,
    0,
    3,
    0,
    0,
    0,
    1,
    0,
    orientation,
    0,
    0,
    0,
    0,
    0,
    0,
  ]);
  const payload = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  const head = Buffer.from([0xff, 0xe1, (payload.length + 2) >> 8, (payload.length + 2) & 0xff]);
  return Buffer.concat([jpeg.subarray(0, 2), head, payload, jpeg.subarray(2)]);
}

// Pictures of both orientations, a turned camera picture and files to sort.
function makeViewerFiles() {
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=2000x3000', '-frames:v', '1'], 'viewer/Портрет.jpg');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=3000x1500', '-frames:v', '1'], 'viewer/Пейзаж.jpg');
  ffmpeg(
    [
      '-f',
      'lavfi',
      '-i',
      'color=c=blue:size=300x200,drawbox=x=0:y=0:w=100:h=70:color=red:t=fill',
      '-frames:v',
      '1',
      '-q:v',
      '2',
    ],
    'viewer/turned.tmp.jpg',
  );
  const plain = path.join(files, 'viewer/turned.tmp.jpg');
  fs.writeFileSync(path.join(files, 'viewer/Повёрнутый.jpg'), withOrientation(fs.readFileSync(plain), 6));
  fs.rmSync(plain);
  const sorted = [
    ['img10.txt', 300],
    ['img2.txt', 5],
    ['ёлка.txt', 40],
    ['Ель.txt', 7],
    ['жук.txt', 60],
    ['Banana.txt', 1],
  ];
  sorted.forEach(([name, size], i) => {
    const full = write('viewer/Сортировка/' + name, 'x'.repeat(size));
    const when = new Date(2024, 0, 1, 10, i, 0);
    fs.utimesSync(full, when, when);
  });
}

function makeFiles() {
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=1600x1200', '-frames:v', '1'], 'media/Фото/Вид на море.jpg');
  ffmpeg(['-f', 'lavfi', '-i', 'smptebars=size=1200x800', '-frames:v', '1'], 'media/Фото/Закат.jpg');
  ffmpeg(['-f', 'lavfi', '-i', 'rgbtestsrc=size=800x800', '-frames:v', '1'], 'media/Фото/Фрактал.png');
  ffmpeg(
    [
      '-f',
      'lavfi',
      '-i',
      'sine=frequency=440:duration=30',
      '-metadata',
      'title=Песня о море',
      '-metadata',
      'artist=Тестовый исполнитель',
      '-metadata',
      'album=Фикстуры',
      '-c:a',
      'libmp3lame',
      '-b:a',
      '64k',
    ],
    'media/Музыка/Песня о море.mp3',
  );
  ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=660:duration=20'], 'media/Музыка/Тон.wav');
  ffmpeg(
    [
      '-f',
      'lavfi',
      '-i',
      'testsrc=size=320x240:rate=10:duration=12',
      '-c:v',
      'libvpx',
      '-deadline',
      'realtime',
      '-cpu-used',
      '8',
      '-b:v',
      '200k',
    ],
    'media/Видео/Ролик.webm',
  );
  write('media/Видео/Фильм.mkv', crypto.randomBytes(4096));
  write('media/Документы/Заметки.txt', cp1251('Привет из кодировки Windows-1251!\r\nВторая строка заметок.\r\n'));
  write('media/Документы/readme.txt', 'Plain UTF-8 text: Привет, мир.\n'.repeat(20));
  write('media/Документы/Справка.pdf', tinyPdf('Quenvale test document'));
  for (let i = 1; i <= 120; i++) write(`media/Много/файл-${String(i).padStart(3, '0')}.txt`, `Файл номер ${i}\n`);
  write('media/Описание.txt', 'Корневой файл общего ресурса.\n');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=900x600', '-frames:v', '1'], 'secret/Семейное фото.jpg');
  write('secret/Письмо.txt', 'Только для своих.\n');
  // A phone photo: browsers cannot show HEIC, the viewer gets a JPEG rendition.
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=1200x900', '-frames:v', '1', '-q:v', '3'], 'secret/phone.tmp.jpg');
  const phoneJpeg = path.join(files, 'secret/phone.tmp.jpg');
  execFileSync('heif-enc', ['-q', '60', phoneJpeg, '-o', path.join(files, 'secret/Телефон.heic')], { stdio: 'ignore' });
  fs.rmSync(phoneJpeg);
  write('report/Отчёт.txt', 'Годовой отчёт: всё хорошо.\n');
  write('old/Старое.txt', 'Отключённый ресурс.\n');
  write('drop/Прочти.txt', 'Сюда можно загружать файлы.\n');
  write('inbox/Чужое фото.jpg', 'never shown to a visitor');
}

function now() {
  return Date.now() / 86400000 + 25569;
}

function share(token, kind, rel, title, desc, groups, extra = {}) {
  return {
    token,
    kind,
    path: path.join(files, rel),
    title,
    desc,
    group: groups[0],
    groups,
    created: now() - (extra.age || 0),
    expires: 0,
    maxDownloads: 0,
    downloads: extra.downloads || 0,
    bytes: 0,
    enabled: extra.enabled !== false,
    files: extra.files || 0,
    folders: extra.folders || 0,
    images: extra.images || 0,
    videos: extra.videos || 0,
    audios: extra.audios || 0,
    size: extra.size || 0,
    previews: extra.previews || [],
  };
}

function writeData(port) {
  const admin = hashPassword(ACCOUNTS.admin.password);
  const family = hashPassword(ACCOUNTS.family.password);
  const config = {
    port,
    bind: '127.0.0.1',
    tls: false,
    publicHost: '',
    publicPort: 0,
    publicHttps: false,
    upnp: false,
    autoDetectPublic: false,
    maxConnections: 200,
    maxConnPerIP: 16,
    speedLimitKBps: 0,
    speedLimitPerConnKBps: 0,
    adminUser: ACCOUNTS.admin.login,
    adminHash: admin.hash,
    adminSalt: admin.salt,
    adminLocalOnly: false,
    sessionTTL: 240,
    pageSize: 50,
    logEnabled: true,
    setupDone: true,
    portalUrl: '',
    portalCert: false,
    webAdminPanel: true,
    enableUpload: true,
    uploadMaxMB: 1,
  };
  const groups = [
    {
      id: 'public',
      name: 'Публичная',
      login: '',
      level: 1,
      public: true,
      hash: '',
      salt: '',
      rights: 'bd',
      created: now(),
      ips: [],
    },
    {
      id: 'dropgroup1',
      name: 'Загрузка для всех',
      login: '',
      level: 1,
      public: true,
      hash: '',
      salt: '',
      rights: 'bdu',
      created: now(),
      ips: [],
    },
    {
      id: 'inboxgroup',
      name: 'Только приём',
      login: '',
      level: 1,
      public: true,
      hash: '',
      salt: '',
      rights: 'u',
      created: now(),
      ips: [],
    },
    {
      id: ACCOUNTS.family.group,
      name: 'Семья',
      login: ACCOUNTS.family.login,
      level: 2,
      public: false,
      hash: family.hash,
      salt: family.salt,
      rights: 'bd',
      created: now(),
      ips: [],
    },
  ];
  const shares = [
    share(TOKENS.media, 1, 'media', 'Медиа', 'Фотографии, музыка и документы для проверки', ['public'], {
      files: 131,
      folders: 5,
      images: 3,
      videos: 2,
      audios: 2,
      size: 5000000,
      downloads: 3,
      previews: ['Фото/Вид на море.jpg', 'Фото/Закат.jpg', 'Фото/Фрактал.png'],
      age: 3,
    }),
    share(TOKENS.secret, 1, 'secret', 'Семейный архив', 'Только для группы «Семья»', [ACCOUNTS.family.group], {
      files: 3,
      images: 2,
      previews: ['Семейное фото.jpg', 'Телефон.heic'],
      age: 2,
    }),
    share(TOKENS.report, 0, 'report/Отчёт.txt', 'Отчёт', '', ['public'], { files: 1, size: 40, age: 1 }),
    share(TOKENS.old, 1, 'old', 'Старый ресурс', '', ['public'], { enabled: false, files: 1 }),
    share(TOKENS.drop, 1, 'drop', 'Загрузки', 'Папка для файлов от гостей', ['dropgroup1'], { files: 1 }),
    {
      ...share(TOKENS.inbox, 1, 'inbox', 'Фото со свадьбы', 'Пришлите, пожалуйста, ваши фотографии.', ['inboxgroup']),
      uploadMaxMB: 1,
    },
    share(TOKENS.viewer, 1, 'viewer', 'Просмотр', '', [ACCOUNTS.family.group], {
      files: 9,
      folders: 1,
      images: 3,
      previews: ['Портрет.jpg'],
      age: 4,
    }),
  ];
  const bom = '\ufeff';
  fs.writeFileSync(path.join(dataDir, 'config.json'), bom + JSON.stringify(config, null, 2));
  fs.writeFileSync(path.join(dataDir, 'shares.json'), bom + JSON.stringify({ groups, shares }, null, 2));
}

makeFiles();
makeViewerFiles();
writeData(Number(portText));
