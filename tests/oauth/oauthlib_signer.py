"""Signs requests with python3-oauthlib, as an independent check of our signer.

Each argument is one request: eight comma-separated fields, each hex-encoded
UTF-8: url, consumer key, consumer secret, token, token secret, nonce,
timestamp, form body. For each request prints one line of three comma-separated
hex-encoded fields: the normalized parameters, the signature base string and
the Base64 signature.
"""
import sys

from oauthlib.oauth1.rfc5849 import signature


def sign(url, consumer_key, consumer_secret, token, token_secret, nonce, timestamp, body):
    parameters = signature.collect_parameters(body=body)
    if body and not parameters:
        # oauthlib quietly drops a body it cannot decode; that would hide a mismatch.
        raise ValueError('oauthlib could not decode the body %r' % body)
    parameters += [
        ('oauth_consumer_key', consumer_key),
        ('oauth_nonce', nonce),
        ('oauth_signature_method', 'HMAC-SHA1'),
        ('oauth_timestamp', timestamp),
        ('oauth_token', token),
        ('oauth_version', '1.0'),
    ]
    normalized = signature.normalize_parameters(parameters)
    base_string = signature.signature_base_string(
        'POST', signature.base_string_uri(url), normalized)
    mac = signature.sign_hmac_sha1(base_string, consumer_secret, token_secret)
    return normalized, base_string, mac


def main(requests):
    for request in requests:
        fields = [bytes.fromhex(field).decode('utf-8') for field in request.split(',')]
        print(','.join(text.encode('utf-8').hex() for text in sign(*fields)))


if __name__ == '__main__':
    main(sys.argv[1:])
