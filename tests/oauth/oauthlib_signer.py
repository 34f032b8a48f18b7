"""Signs and verifies requests with python3-oauthlib, as an independent check of our signer.

Usage: oauthlib_signer.py sign|verify REQUEST...

Each REQUEST is one argument of comma-separated fields, each hex-encoded UTF-8.
For each request one line of comma-separated hex-encoded UTF-8 fields is printed.

sign: method, base string URI, query, form body, signature method, consumer key,
consumer secret, token, token secret, nonce, timestamp. Prints the normalized
parameters, the signature base string and the signature (Base64 for the HMAC
methods), none of them percent-encoded.

verify: method, URI (with its query), form body, Authorization header value,
consumer secret, token secret. Reads the header with oauthlib's own parser and
verifies the signature it names. Prints "1" or "0" for the verdict, then the
signature method, consumer key, token and realm read from the header (the realm
empty when there is none).
"""
import sys
from urllib.parse import urlparse

from oauthlib.common import Request
from oauthlib.oauth1.rfc5849 import signature, utils


def form_parameters(query, body):
    parameters = signature.collect_parameters(uri_query=query, body=body)
    if body and not signature.collect_parameters(body=body):
        # oauthlib quietly drops a body it cannot decode; that would hide a mismatch.
        raise ValueError('oauthlib could not decode the body %r' % body)
    return parameters


def sign(method, url, query, body, signature_method, consumer_key, consumer_secret, token,
         token_secret, nonce, timestamp):
    parameters = form_parameters(query, body)
    parameters += [
        ('oauth_consumer_key', consumer_key),
        ('oauth_nonce', nonce),
        ('oauth_signature_method', signature_method),
        ('oauth_timestamp', timestamp),
        ('oauth_token', token),
        ('oauth_version', '1.0'),
    ]
    normalized = signature.normalize_parameters(parameters)
    base_string = signature.signature_base_string(
        method, signature.base_string_uri(url), normalized)
    if signature_method == 'HMAC-SHA1':
        mac = signature.sign_hmac_sha1(base_string, consumer_secret, token_secret)
    elif signature_method == 'HMAC-SHA256':
        mac = signature.sign_hmac_sha256(base_string, consumer_secret, token_secret)
    elif signature_method == 'PLAINTEXT':
        mac = signature.sign_plaintext(consumer_secret, token_secret)
    else:
        raise ValueError('unknown signature method %r' % signature_method)
    return normalized, base_string, mac


VERIFIERS = {
    'HMAC-SHA1': signature.verify_hmac_sha1,
    'HMAC-SHA256': signature.verify_hmac_sha256,
    'PLAINTEXT': signature.verify_plaintext,
}


def verify(method, uri, body, authorization, consumer_secret, token_secret):
    header = dict(utils.parse_authorization_header(authorization))
    # The way oauthlib's own endpoints gather what a signature covers.
    parameters = signature.collect_parameters(
        uri_query=urlparse(uri).query, body=body, headers={'Authorization': authorization},
        exclude_oauth_signature=False)
    request = Request(uri, http_method=method, body=body,
                      headers={'Authorization': authorization})
    request.signature = utils.unescape(header['oauth_signature'])
    request.params = [(k, v) for k, v in parameters if k != 'oauth_signature']
    signature_method = utils.unescape(header['oauth_signature_method'])
    verdict = VERIFIERS[signature_method](request, consumer_secret, token_secret)
    return ('1' if verdict else '0', signature_method,
            utils.unescape(header['oauth_consumer_key']),
            utils.unescape(header.get('oauth_token', '')),
            header.get('realm', ''))


def main(mode, requests):
    action = {'sign': sign, 'verify': verify}[mode]
    for request in requests:
        fields = [bytes.fromhex(field).decode('utf-8') for field in request.split(',')]
        print(','.join(text.encode('utf-8').hex() for text in action(*fields)))


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2:])
