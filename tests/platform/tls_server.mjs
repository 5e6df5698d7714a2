// A loopback https server for the HTTP client's tests. Usage:
//   node tls_server.mjs KEY.pem CERT.pem
// Listens on 127.0.0.1 on a free port and prints the port on one line.
// Paths: /card a valid card, /exact 8000 bytes, /big 8001 bytes, /ua the
// request's user agent, /to-http a redirect to plain http, /to-https a
// redirect to /card, /loop a redirect to itself, /short a body cut before
// its announced length.
import fs from 'node:fs';
import https from 'node:https';

const [keyFile, certFile] = process.argv.slice(2);
const card = '{"nama":"Test","whatsapp":"62"}';

const server = https.createServer({key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile)}, (req, res) => {
    const port = server.address().port;
    const send = (status, body, headers = {}) => {
        res.writeHead(status, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), ...headers});
        res.end(body);
    };
    switch (req.url) {
    case '/card': return send(200, card);
    case '/exact': return send(200, 'x'.repeat(8000));
    case '/big': return send(200, 'x'.repeat(8001));
    case '/ua': return send(200, String(req.headers['user-agent']));
    case '/to-http': return send(302, '', {Location: `http://127.0.0.1:${port}/card`});
    case '/to-https': return send(302, '', {Location: `https://localhost:${port}/card`});
    case '/loop': return send(302, '', {Location: `https://localhost:${port}/loop`});
    case '/short':
        res.writeHead(200, {'Content-Length': 100});
        res.write('x'.repeat(50));
        setTimeout(() => res.socket.destroy(), 50);
        return;
    default: return send(404, 'no');
    }
});
server.listen(0, '127.0.0.1', () => process.stdout.write(server.address().port + '\n'));
// Ends with the test: its standard input closing.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
